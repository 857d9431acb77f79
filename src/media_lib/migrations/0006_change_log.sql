-- The change log: one entry per logical row in arrival order, its identity, and the pull
-- positions of peers. Triggers feed it so that no write path can forget it.
CREATE TABLE change_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  tbl TEXT NOT NULL,
  row_key TEXT NOT NULL,
  UNIQUE (tbl, row_key)
);

CREATE TABLE change_log_meta (
  log_id TEXT NOT NULL
);
INSERT INTO change_log_meta (log_id)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
       substr(lower(hex(randomblob(2))), 2) || '-' ||
       substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
       lower(hex(randomblob(6)));

CREATE TABLE sync_peers (
  peer_id TEXT PRIMARY KEY,
  log_id TEXT NOT NULL,
  cursor INTEGER NOT NULL,
  last_pulled_at_ms INTEGER
);

CREATE TRIGGER storage_endpoints_log_insert AFTER INSERT ON storage_endpoints
BEGIN
  DELETE FROM change_log WHERE tbl = 'storage_endpoints' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('storage_endpoints', NEW.uuid);
END;
CREATE TRIGGER storage_endpoints_log_update AFTER UPDATE OF revision_hlc ON storage_endpoints
BEGIN
  DELETE FROM change_log WHERE tbl = 'storage_endpoints' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('storage_endpoints', NEW.uuid);
END;

CREATE TRIGGER folders_log_insert AFTER INSERT ON folders
BEGIN
  DELETE FROM change_log WHERE tbl = 'folders' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('folders', NEW.uuid);
END;
CREATE TRIGGER folders_log_update AFTER UPDATE OF revision_hlc ON folders
BEGIN
  DELETE FROM change_log WHERE tbl = 'folders' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('folders', NEW.uuid);
END;

CREATE TRIGGER assets_log_insert AFTER INSERT ON assets
BEGIN
  DELETE FROM change_log WHERE tbl = 'assets' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('assets', NEW.uuid);
END;
CREATE TRIGGER assets_log_update AFTER UPDATE OF revision_hlc ON assets
BEGIN
  DELETE FROM change_log WHERE tbl = 'assets' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('assets', NEW.uuid);
END;

CREATE TRIGGER asset_resources_log_insert AFTER INSERT ON asset_resources
BEGIN
  DELETE FROM change_log WHERE tbl = 'asset_resources' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('asset_resources', NEW.uuid);
END;
CREATE TRIGGER asset_resources_log_update AFTER UPDATE OF revision_hlc ON asset_resources
BEGIN
  DELETE FROM change_log WHERE tbl = 'asset_resources' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('asset_resources', NEW.uuid);
END;

CREATE TRIGGER locations_log_insert AFTER INSERT ON locations
BEGIN
  DELETE FROM change_log WHERE tbl = 'locations' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('locations', NEW.uuid);
END;
CREATE TRIGGER locations_log_update AFTER UPDATE OF revision_hlc ON locations
BEGIN
  DELETE FROM change_log WHERE tbl = 'locations' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('locations', NEW.uuid);
END;

CREATE TRIGGER tags_log_insert AFTER INSERT ON tags
BEGIN
  DELETE FROM change_log WHERE tbl = 'tags' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('tags', NEW.uuid);
END;
CREATE TRIGGER tags_log_update AFTER UPDATE OF revision_hlc ON tags
BEGIN
  DELETE FROM change_log WHERE tbl = 'tags' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('tags', NEW.uuid);
END;

CREATE TRIGGER tag_names_log_insert AFTER INSERT ON tag_names
BEGIN
  DELETE FROM change_log WHERE tbl = 'tag_names' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('tag_names', NEW.uuid);
END;
CREATE TRIGGER tag_names_log_update AFTER UPDATE OF revision_hlc ON tag_names
BEGIN
  DELETE FROM change_log WHERE tbl = 'tag_names' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('tag_names', NEW.uuid);
END;

CREATE TRIGGER asset_tags_log_insert AFTER INSERT ON asset_tags
BEGIN
  DELETE FROM change_log WHERE tbl = 'asset_tags' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('asset_tags', NEW.uuid);
END;
CREATE TRIGGER asset_tags_log_update AFTER UPDATE OF revision_hlc ON asset_tags
BEGIN
  DELETE FROM change_log WHERE tbl = 'asset_tags' AND row_key = NEW.uuid;
  INSERT INTO change_log (tbl, row_key) VALUES ('asset_tags', NEW.uuid);
END;

CREATE TRIGGER contents_log_insert AFTER INSERT ON contents
BEGIN
  DELETE FROM change_log WHERE tbl = 'contents' AND row_key = lower(hex(NEW.scope_tag)) || ':' || NEW.hash;
  INSERT INTO change_log (tbl, row_key) VALUES ('contents', lower(hex(NEW.scope_tag)) || ':' || NEW.hash);
END;
CREATE TRIGGER contents_log_update AFTER UPDATE OF byte_size, mime_type, file_type, captured_at_ms, data ON contents
BEGIN
  DELETE FROM change_log WHERE tbl = 'contents' AND row_key = lower(hex(NEW.scope_tag)) || ':' || NEW.hash;
  INSERT INTO change_log (tbl, row_key) VALUES ('contents', lower(hex(NEW.scope_tag)) || ':' || NEW.hash);
END;

CREATE TRIGGER installations_log_insert AFTER INSERT ON installations
BEGIN
  DELETE FROM change_log WHERE tbl = 'installations' AND row_key = NEW.id;
  INSERT INTO change_log (tbl, row_key) VALUES ('installations', NEW.id);
END;
CREATE TRIGGER installations_log_update AFTER UPDATE OF label, public_key ON installations
BEGIN
  DELETE FROM change_log WHERE tbl = 'installations' AND row_key = NEW.id;
  INSERT INTO change_log (tbl, row_key) VALUES ('installations', NEW.id);
END;


-- Every existing row enters the log, parents first.
INSERT INTO change_log (tbl, row_key) SELECT 'installations', id FROM installations ORDER BY created_at_ms, id;
INSERT INTO change_log (tbl, row_key) SELECT 'storage_endpoints', uuid FROM storage_endpoints ORDER BY revision_hlc, id;
INSERT INTO change_log (tbl, row_key) SELECT 'folders', uuid FROM folders ORDER BY revision_hlc, id;
INSERT INTO change_log (tbl, row_key) SELECT 'contents', lower(hex(scope_tag)) || ':' || hash FROM contents ORDER BY id;
INSERT INTO change_log (tbl, row_key) SELECT 'assets', uuid FROM assets ORDER BY revision_hlc, id;
INSERT INTO change_log (tbl, row_key) SELECT 'asset_resources', uuid FROM asset_resources ORDER BY revision_hlc, id;
INSERT INTO change_log (tbl, row_key) SELECT 'locations', uuid FROM locations ORDER BY revision_hlc, id;
INSERT INTO change_log (tbl, row_key) SELECT 'tags', uuid FROM tags ORDER BY revision_hlc, id;
INSERT INTO change_log (tbl, row_key) SELECT 'tag_names', uuid FROM tag_names ORDER BY revision_hlc, id;
INSERT INTO change_log (tbl, row_key) SELECT 'asset_tags', uuid FROM asset_tags ORDER BY revision_hlc, id;
