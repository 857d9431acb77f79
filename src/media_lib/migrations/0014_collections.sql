-- Collections: flat, ordered picks of items owned by a library.
CREATE TABLE collections (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  library_id TEXT NOT NULL DEFAULT 'default',
  name TEXT NOT NULL,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX collections_by_library ON collections (library_id) WHERE deleted_hlc IS NULL;
CREATE INDEX collections_revision ON collections (revision_hlc);

CREATE TABLE collection_items (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  collection_id INTEGER NOT NULL,
  asset_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX collection_items_order ON collection_items (collection_id, position) WHERE deleted_hlc IS NULL;
CREATE INDEX collection_items_by_asset ON collection_items (asset_id) WHERE deleted_hlc IS NULL;
CREATE INDEX collection_items_revision ON collection_items (revision_hlc);

CREATE TRIGGER collections_log_insert AFTER INSERT ON collections
BEGIN
  DELETE FROM change_log WHERE tbl = 'collections' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('collections', NEW.uuid);
END;
CREATE TRIGGER collections_log_update AFTER UPDATE OF revision_hlc ON collections
BEGIN
  DELETE FROM change_log WHERE tbl = 'collections' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('collections', NEW.uuid);
END;
CREATE TRIGGER collection_items_log_insert AFTER INSERT ON collection_items
BEGIN
  DELETE FROM change_log WHERE tbl = 'collection_items' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('collection_items', NEW.uuid);
END;
CREATE TRIGGER collection_items_log_update AFTER UPDATE OF revision_hlc ON collection_items
BEGIN
  DELETE FROM change_log WHERE tbl = 'collection_items' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('collection_items', NEW.uuid);
END;
