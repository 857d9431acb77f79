-- Scope tags on rows; value-domain constraints, references and cascades removed from the
-- catalogue tables; the self-installation flag retired (its id lives in installation.json).

DROP INDEX installations_self;
DROP INDEX assets_trashed;
DROP INDEX locations_scope_ep;
DROP INDEX locations_fs;
DROP INDEX locations_blob;
DROP INDEX folders_path;
DROP INDEX tag_names_unique;
DROP INDEX tag_names_canonical;
DROP INDEX asset_tags_edge;
DROP INDEX asset_tags_by_tag;
DROP INDEX resources_one_primary;
DROP INDEX resources_one_poster;

-- Table texts are rewritten in place: column names, order and count stay as they are.
PRAGMA writable_schema = ON;

UPDATE sqlite_schema SET sql = 'CREATE TABLE installations (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL DEFAULT '''',
  public_key BLOB,
  is_self INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
)' WHERE type = 'table' AND name = 'installations';

UPDATE sqlite_schema SET sql = 'CREATE TABLE assets (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER,
  title TEXT,
  rating INTEGER NOT NULL DEFAULT 0,
  visibility TEXT NOT NULL DEFAULT ''visible'',
  captured_at_ms INTEGER,
  imported_at_ms INTEGER NOT NULL,
  trashed_at_ms INTEGER,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
)' WHERE type = 'table' AND name = 'assets';

UPDATE sqlite_schema SET sql = 'CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER,
  parent_id INTEGER,
  name TEXT NOT NULL,
  endpoint_id INTEGER,
  rel_path TEXT,
  item_count_cache INTEGER,
  trashed_at_ms INTEGER,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
)' WHERE type = 'table' AND name = 'folders';

UPDATE sqlite_schema SET sql = 'CREATE TABLE locations (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER,
  resource_id INTEGER NOT NULL,
  endpoint_id INTEGER NOT NULL,
  folder_id INTEGER,
  file_name TEXT NOT NULL,
  blob_key TEXT,
  storage_kind TEXT NOT NULL,
  crypto_scheme TEXT,
  crypto_key_id TEXT,
  crypto_key_version INTEGER,
  ciphertext_hash TEXT,
  crypto_location TEXT,
  plaintext_source_path TEXT,
  source_handling TEXT,
  byte_size INTEGER NOT NULL DEFAULT 0,
  last_modified_ms INTEGER,
  remote_revision TEXT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
)' WHERE type = 'table' AND name = 'locations';

UPDATE sqlite_schema SET sql = 'CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER,
  parent_id INTEGER,
  kind TEXT NOT NULL DEFAULT ''user'',
  color TEXT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
)' WHERE type = 'table' AND name = 'tags';

UPDATE sqlite_schema SET sql = 'CREATE TABLE tag_names (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER,
  tag_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  name_normalized TEXT NOT NULL,
  is_canonical INTEGER NOT NULL,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
)' WHERE type = 'table' AND name = 'tag_names';

UPDATE sqlite_schema SET sql = 'CREATE TABLE asset_tags (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER,
  asset_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
)' WHERE type = 'table' AND name = 'asset_tags';

UPDATE sqlite_schema SET sql = 'CREATE TABLE asset_resources (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER,
  asset_id INTEGER NOT NULL,
  content_id INTEGER,
  role INTEGER NOT NULL,
  parent_resource_id INTEGER,
  is_primary_presentation INTEGER NOT NULL DEFAULT 0,
  title TEXT,
  rating INTEGER NOT NULL DEFAULT 0,
  file_name TEXT,
  original_format_code INTEGER,
  thumb_rel TEXT,
  mime_type INTEGER,
  file_type INTEGER,
  data TEXT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL,
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
, captured_at_ms INTEGER)' WHERE type = 'table' AND name = 'asset_resources';

PRAGMA writable_schema = RESET;

ALTER TABLE assets ADD COLUMN scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000';
ALTER TABLE folders ADD COLUMN scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000';
ALTER TABLE locations ADD COLUMN scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000';
ALTER TABLE tags ADD COLUMN scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000';
ALTER TABLE tag_names ADD COLUMN scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000';
ALTER TABLE asset_tags ADD COLUMN scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000';
ALTER TABLE asset_resources ADD COLUMN scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000';

-- Rows of a vault scope take that vault's tag.
UPDATE assets SET scope_tag = (SELECT s.opaque_tag FROM security_scopes s WHERE s.id = assets.scope_id)
WHERE scope_id IS NOT 1 AND EXISTS (SELECT 1 FROM security_scopes s WHERE s.id = assets.scope_id AND s.opaque_tag IS NOT NULL);
UPDATE folders SET scope_tag = (SELECT s.opaque_tag FROM security_scopes s WHERE s.id = folders.scope_id)
WHERE scope_id IS NOT 1 AND EXISTS (SELECT 1 FROM security_scopes s WHERE s.id = folders.scope_id AND s.opaque_tag IS NOT NULL);
UPDATE locations SET scope_tag = (SELECT s.opaque_tag FROM security_scopes s WHERE s.id = locations.scope_id)
WHERE scope_id IS NOT 1 AND EXISTS (SELECT 1 FROM security_scopes s WHERE s.id = locations.scope_id AND s.opaque_tag IS NOT NULL);
UPDATE tags SET scope_tag = (SELECT s.opaque_tag FROM security_scopes s WHERE s.id = tags.scope_id)
WHERE scope_id IS NOT 1 AND EXISTS (SELECT 1 FROM security_scopes s WHERE s.id = tags.scope_id AND s.opaque_tag IS NOT NULL);
UPDATE tag_names SET scope_tag = (SELECT s.opaque_tag FROM security_scopes s WHERE s.id = tag_names.scope_id)
WHERE scope_id IS NOT 1 AND EXISTS (SELECT 1 FROM security_scopes s WHERE s.id = tag_names.scope_id AND s.opaque_tag IS NOT NULL);
UPDATE asset_tags SET scope_tag = (SELECT s.opaque_tag FROM security_scopes s WHERE s.id = asset_tags.scope_id)
WHERE scope_id IS NOT 1 AND EXISTS (SELECT 1 FROM security_scopes s WHERE s.id = asset_tags.scope_id AND s.opaque_tag IS NOT NULL);
UPDATE asset_resources SET scope_tag = (SELECT s.opaque_tag FROM security_scopes s WHERE s.id = asset_resources.scope_id)
WHERE scope_id IS NOT 1 AND EXISTS (SELECT 1 FROM security_scopes s WHERE s.id = asset_resources.scope_id AND s.opaque_tag IS NOT NULL);

-- contents is rebuilt in its final shape (scope_tag where scope_id was).
CREATE TABLE contents_new (
  id INTEGER PRIMARY KEY,
  scope_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000',
  hash TEXT NOT NULL,
  byte_size INTEGER,
  mime_type INTEGER,
  file_type INTEGER,
  captured_at_ms INTEGER,
  thumb_rel TEXT,
  data TEXT,
  probe_state TEXT NOT NULL DEFAULT 'pending',
  probe_version INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
INSERT INTO contents_new (id, scope_tag, hash, byte_size, mime_type, file_type, captured_at_ms, thumb_rel,
                          data, probe_state, probe_version, created_at_ms, updated_at_ms)
SELECT c.id,
       CASE WHEN c.scope_id IS NOT 1
            THEN COALESCE((SELECT s.opaque_tag FROM security_scopes s WHERE s.id = c.scope_id),
                          X'00000000000000000000000000000000')
            ELSE X'00000000000000000000000000000000' END,
       c.hash, c.byte_size, c.mime_type, c.file_type, c.captured_at_ms, c.thumb_rel, c.data,
       c.probe_state, c.probe_version, c.created_at_ms, c.updated_at_ms
FROM contents c ORDER BY c.id;
DROP TABLE contents;
ALTER TABLE contents_new RENAME TO contents;
CREATE UNIQUE INDEX contents_identity ON contents (scope_tag, hash);
CREATE INDEX contents_probe ON contents (probe_state, probe_version);

CREATE INDEX assets_trashed ON assets (scope_tag, trashed_at_ms) WHERE trashed_at_ms IS NOT NULL;
CREATE INDEX locations_scope_ep ON locations (scope_tag, endpoint_id);
CREATE INDEX folders_path ON folders (endpoint_id, rel_path) WHERE deleted_hlc IS NULL;
CREATE INDEX locations_fs ON locations (endpoint_id, folder_id, file_name) WHERE deleted_hlc IS NULL AND blob_key IS NULL;
CREATE INDEX locations_blob ON locations (endpoint_id, blob_key) WHERE deleted_hlc IS NULL AND blob_key IS NOT NULL;
CREATE INDEX tag_names_unique ON tag_names (scope_tag, name_normalized) WHERE deleted_hlc IS NULL;
CREATE INDEX asset_tags_edge ON asset_tags (asset_id, tag_id) WHERE deleted_hlc IS NULL;
CREATE INDEX asset_tags_by_tag ON asset_tags (scope_tag, tag_id, asset_id) WHERE deleted_hlc IS NULL;
CREATE INDEX tag_names_canonical ON tag_names (tag_id) WHERE is_canonical = 1 AND deleted_hlc IS NULL;
CREATE INDEX resources_one_primary ON asset_resources (asset_id) WHERE is_primary_presentation = 1 AND deleted_hlc IS NULL;
CREATE INDEX resources_one_poster ON asset_resources (asset_id) WHERE role = 4 AND deleted_hlc IS NULL;

DROP TABLE security_scopes;

ALTER TABLE installations DROP COLUMN is_self;
