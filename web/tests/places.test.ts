// Storage places are told apart: this computer's own disk, and the disk of another computer
// whose library was merged (each installation calls its own disk "Local").
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { placeFacts } from '../src/screens/LibraryCareScreen';
import { placeName } from '../src/screens/names';

test('the own disk is this computer, a merged one is another computer', () => {
  assert.equal(placeName('Local', 'local', true), 'This computer');
  assert.equal(placeName('Local', 'local', false), 'Another computer');
  // Where it is not known which disk it is, the name stays as before.
  assert.equal(placeName('Local', 'local'), 'This computer');
  assert.equal(placeName('Holiday disk', 'removable', false), 'Holiday disk');
  assert.equal(placeName('', 'network', false), 'network');
});

test('a place says how many copies it holds and whether it is reachable here', () => {
  assert.equal(placeFacts({ copyCount: 0, availability: 'online', isLibraryRoot: true }), '0 copies');
  assert.equal(placeFacts({ copyCount: 2, availability: 'offline', isLibraryRoot: false }), '2 copies · not reachable from this computer');
  assert.equal(placeFacts({ copyCount: 1, availability: 'online', isLibraryRoot: false }), '1 copy');
});
