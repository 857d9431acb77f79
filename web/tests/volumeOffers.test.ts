// Import › Volumes says one thing about a volume: one the library does not know is offered as new,
// one it knows is listed, never both, and no volume is said to be missing while one is offered.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { DetectedVolume } from '../src/api/types';
import { offeredVolumes } from '../src/store/volumes';

function seen(stableKey: string, label: string, isRegistered: boolean): DetectedVolume {
  return { stableKey, label, mountPath: `/media/${label}`, isRegistered };
}

test('a volume is offered when the library does not know it, and only then', () => {
  const usb = seen('uuid-usb', 'KZUSB', false);
  const disk = seen('uuid-disk', 'KZDisk', true);
  const share = seen('//nas/Media', 'Media', false);
  const cases: [string, DetectedVolume[], string[], string[]][] = [
    ['a first start with a stick plugged in, nothing known', [usb], [], ['KZUSB']],
    ['nothing mounted', [], ['uuid-disk'], []],
    ['the library disk and a new share', [disk, share], ['uuid-disk'], ['Media']],
    // Imported from a moment ago: the list knows it before the core's next report says so.
    ['a stick just imported from', [usb, share], ['uuid-usb'], ['Media']],
    ['a known volume the report still calls new', [seen('uuid-disk', 'KZDisk', false)], ['uuid-disk'], []],
    // Two mounts of one volume are one offer.
    ['one volume mounted twice', [usb, { ...usb, mountPath: '/mnt/again' }], [], ['KZUSB']],
  ];
  for (const [what, detected, known, want] of cases) {
    const offered = offeredVolumes(detected, known.map((stableKey) => ({ stableKey })));
    assert.deepEqual(offered.map((d) => d.label), want, what);
  }
});
