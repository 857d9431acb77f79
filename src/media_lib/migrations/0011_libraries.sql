-- Several libraries in one database.
CREATE TABLE libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  hidden_by TEXT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);

ALTER TABLE assets ADD COLUMN library_id TEXT NOT NULL DEFAULT 'default';
ALTER TABLE folders ADD COLUMN import_library_id TEXT;
UPDATE folders SET import_library_id = 'default';

DROP INDEX assets_listing;
DROP INDEX assets_rating_listing;
CREATE INDEX assets_listing ON assets (library_id, imported_at_ms DESC, id DESC) WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL;
CREATE INDEX assets_rating_listing ON assets (library_id, rating DESC, id DESC) WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL;

CREATE TRIGGER libraries_log_insert AFTER INSERT ON libraries
BEGIN
  DELETE FROM change_log WHERE tbl = 'libraries' AND row_key = NEW.id;
  INSERT INTO change_log (tbl, row_key) VALUES ('libraries', NEW.id);
END;
CREATE TRIGGER libraries_log_update AFTER UPDATE OF revision_hlc ON libraries
BEGIN
  DELETE FROM change_log WHERE tbl = 'libraries' AND row_key = NEW.id;
  INSERT INTO change_log (tbl, row_key) VALUES ('libraries', NEW.id);
END;
