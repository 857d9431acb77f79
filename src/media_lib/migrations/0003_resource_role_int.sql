-- Resource roles become integers; a poster role joins them.
-- The table text is rewritten in place: columns keep their names, order and count, so
-- stored records stay valid, and no referencing rows are touched.
DROP INDEX resources_one_master;

PRAGMA writable_schema = ON;
UPDATE sqlite_schema SET sql = 'CREATE TABLE asset_resources (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL,
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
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
, captured_at_ms INTEGER)'
WHERE type = 'table' AND name = 'asset_resources';
PRAGMA writable_schema = RESET;

UPDATE asset_resources SET role = CASE role
  WHEN 'master' THEN 1
  WHEN 'alternate' THEN 1
  WHEN 'derived' THEN 2
  WHEN 'sidecar' THEN 3
  ELSE 0 END;

CREATE UNIQUE INDEX resources_one_poster ON asset_resources (asset_id) WHERE role = 4 AND deleted_hlc IS NULL;
REINDEX asset_resources;
