-- How far an item was watched, to resume it; a fact of this Mac only.
CREATE TABLE playback_positions (
  asset_id INTEGER PRIMARY KEY,
  position_ms INTEGER NOT NULL,
  duration_ms INTEGER,
  updated_at_ms INTEGER NOT NULL
);
