-- A few facts of this Mac that travel with the database file, as keys and values.
CREATE TABLE install_markers (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
