// Loaded before the page's own script, which is far larger: the core starts on the library's
// first page while that script loads.
import { askStartSettingsEarly } from './api/plugins';
import { askLibraryEarly } from './store/query';

askLibraryEarly(location.hash);
askStartSettingsEarly();
performance.mark('kz-early-asked');
