-- The places the person chose on this computer: a folder imported here, a volume or a backup
-- folder registered here. Never synced, never taken from a library file: each row carries a
-- seal made with a key that only this installation holds, and a row whose seal does not hold
-- (one a replaced library brought) is dropped when the library opens.
CREATE TABLE chosen_places (
  id INTEGER PRIMARY KEY,
  endpoint_id INTEGER NOT NULL REFERENCES storage_endpoints(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  disk TEXT NOT NULL DEFAULT '',
  disk_path TEXT NOT NULL DEFAULT '',
  chosen_at_ms INTEGER NOT NULL,
  seal TEXT NOT NULL,
  UNIQUE (endpoint_id, rel_path)
);
