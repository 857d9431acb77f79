-- Baseline schema of the library database and its seed rows.

CREATE TABLE installations (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL DEFAULT '',
  public_key BLOB,
  is_self INTEGER NOT NULL DEFAULT 0 CHECK (is_self IN (0, 1)),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX installations_self ON installations (is_self) WHERE is_self = 1;

CREATE TABLE security_scopes (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('public', 'vault')),
  opaque_tag BLOB UNIQUE,
  created_at_ms INTEGER NOT NULL
);

CREATE TABLE storage_endpoints (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL,
  stable_key TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('local','removable','network','cloud','managed','vault')),
  label TEXT NOT NULL DEFAULT '',
  data TEXT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (provider, stable_key)
);
CREATE INDEX storage_endpoints_revision ON storage_endpoints (revision_hlc);

CREATE TABLE endpoint_bindings (
  endpoint_id INTEGER NOT NULL REFERENCES storage_endpoints(id) ON DELETE CASCADE,
  installation_id TEXT NOT NULL REFERENCES installations(id) ON DELETE CASCADE,
  mount_path TEXT,
  credential_ref TEXT,
  availability TEXT NOT NULL DEFAULT 'offline' CHECK (availability IN ('offline','online','auth_required','syncing')),
  data TEXT,
  last_checked_at_ms INTEGER,
  PRIMARY KEY (endpoint_id, installation_id)
);

CREATE TABLE contents (
  id INTEGER PRIMARY KEY,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  hash TEXT NOT NULL,
  byte_size INTEGER,
  mime_type INTEGER,
  file_type INTEGER,
  captured_at_ms INTEGER,
  thumb_rel TEXT,
  data TEXT,
  probe_state TEXT NOT NULL DEFAULT 'pending' CHECK (probe_state IN ('pending','done','failed','skipped')),
  probe_version INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (scope_id, hash)
);
CREATE INDEX contents_probe ON contents (probe_state, probe_version);

CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  name TEXT NOT NULL,
  endpoint_id INTEGER REFERENCES storage_endpoints(id),
  rel_path TEXT,
  item_count_cache INTEGER,
  trashed_at_ms INTEGER,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX folders_parent ON folders (parent_id) WHERE deleted_hlc IS NULL;
CREATE INDEX folders_revision ON folders (revision_hlc);
CREATE UNIQUE INDEX folders_path ON folders (endpoint_id, rel_path) WHERE deleted_hlc IS NULL;

CREATE TABLE assets (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  title TEXT,
  rating INTEGER NOT NULL DEFAULT 0,
  visibility TEXT NOT NULL DEFAULT 'visible' CHECK (visibility IN ('visible','hidden')),
  captured_at_ms INTEGER,
  imported_at_ms INTEGER NOT NULL,
  trashed_at_ms INTEGER,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX assets_revision ON assets (revision_hlc);
CREATE INDEX assets_trashed ON assets (scope_id, trashed_at_ms) WHERE trashed_at_ms IS NOT NULL;
CREATE INDEX assets_listing ON assets (imported_at_ms DESC, id DESC) WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL;
CREATE INDEX assets_rating_listing ON assets (rating DESC, id DESC) WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL;

CREATE TABLE asset_resources (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  content_id INTEGER REFERENCES contents(id),
  role TEXT NOT NULL CHECK (role IN ('master','alternate','derived','sidecar')),
  parent_resource_id INTEGER REFERENCES asset_resources(id) ON DELETE RESTRICT DEFERRABLE INITIALLY DEFERRED,
  is_primary_presentation INTEGER NOT NULL DEFAULT 0 CHECK (is_primary_presentation IN (0,1)),
  title TEXT,
  rating INTEGER NOT NULL DEFAULT 0,
  file_name TEXT,
  original_format_code INTEGER,
  thumb_rel TEXT,
  mime_type INTEGER,
  file_type INTEGER,
  data TEXT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX resources_asset ON asset_resources (asset_id) WHERE deleted_hlc IS NULL;
CREATE INDEX resources_content ON asset_resources (content_id) WHERE content_id IS NOT NULL;
CREATE INDEX resources_rating ON asset_resources (asset_id, rating) WHERE deleted_hlc IS NULL;
CREATE INDEX resources_revision ON asset_resources (revision_hlc);
CREATE UNIQUE INDEX resources_one_master ON asset_resources (asset_id) WHERE role = 'master' AND deleted_hlc IS NULL;
CREATE UNIQUE INDEX resources_one_primary ON asset_resources (asset_id) WHERE is_primary_presentation = 1 AND deleted_hlc IS NULL;

CREATE TABLE locations (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  resource_id INTEGER NOT NULL REFERENCES asset_resources(id) ON DELETE CASCADE,
  endpoint_id INTEGER NOT NULL REFERENCES storage_endpoints(id),
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  file_name TEXT NOT NULL,
  blob_key TEXT,
  storage_kind TEXT NOT NULL CHECK (storage_kind IN ('reference','managed','vault')),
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
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX locations_resource ON locations (resource_id) WHERE deleted_hlc IS NULL;
CREATE INDEX locations_folder ON locations (folder_id) WHERE deleted_hlc IS NULL;
CREATE INDEX locations_revision ON locations (revision_hlc);
CREATE INDEX locations_scope_ep ON locations (scope_id, endpoint_id);
CREATE UNIQUE INDEX locations_fs ON locations (endpoint_id, folder_id, file_name) WHERE deleted_hlc IS NULL AND blob_key IS NULL;
CREATE UNIQUE INDEX locations_blob ON locations (endpoint_id, blob_key) WHERE deleted_hlc IS NULL AND blob_key IS NOT NULL;

CREATE TABLE location_observations (
  location_id INTEGER NOT NULL REFERENCES locations(id) ON DELETE CASCADE,
  installation_id TEXT NOT NULL REFERENCES installations(id) ON DELETE CASCADE,
  availability TEXT NOT NULL CHECK (availability IN ('online','offline','pending','missing','error')),
  device_id INTEGER,
  inode INTEGER,
  data TEXT,
  observed_at_ms INTEGER NOT NULL,
  PRIMARY KEY (location_id, installation_id)
);

CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  parent_id INTEGER REFERENCES tags(id) ON DELETE RESTRICT DEFERRABLE INITIALLY DEFERRED,
  kind TEXT NOT NULL DEFAULT 'user' CHECK (kind IN ('user','system')),
  color TEXT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX tags_revision ON tags (revision_hlc);

CREATE TABLE tag_names (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_normalized TEXT NOT NULL,
  is_canonical INTEGER NOT NULL CHECK (is_canonical IN (0,1)),
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX tag_names_unique ON tag_names (scope_id, name_normalized) WHERE deleted_hlc IS NULL;
CREATE UNIQUE INDEX tag_names_canonical ON tag_names (tag_id) WHERE is_canonical = 1 AND deleted_hlc IS NULL;

CREATE TABLE asset_tags (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  scope_id INTEGER NOT NULL REFERENCES security_scopes(id),
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE RESTRICT,
  revision_hlc TEXT NOT NULL,
  revision_actor_id TEXT NOT NULL REFERENCES installations(id),
  deleted_hlc TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX asset_tags_edge ON asset_tags (asset_id, tag_id) WHERE deleted_hlc IS NULL;
CREATE INDEX asset_tags_by_tag ON asset_tags (scope_id, tag_id, asset_id) WHERE deleted_hlc IS NULL;

-- Seed rows. The seed installation gets a random version-4 id; the database open later
-- moves every reference to it over to this installation's own id.
INSERT INTO installations (id, label, is_self, created_at_ms, updated_at_ms)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-' ||
         substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
         lower(hex(randomblob(6))),
       'local', 1, t.ms, t.ms
FROM (SELECT CAST(strftime('%s', 'now') AS INTEGER) * 1000 AS ms) AS t;

INSERT INTO security_scopes (id, uuid, kind, opaque_tag, created_at_ms)
SELECT 1,
       lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-' ||
         substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
         lower(hex(randomblob(6))),
       'public', NULL, created_at_ms
FROM installations WHERE is_self = 1;

INSERT INTO storage_endpoints (id, uuid, provider, stable_key, kind, label, data, revision_hlc,
                               revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms)
SELECT 1,
       lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-' ||
         substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
         lower(hex(randomblob(6))),
       'filesystem', '/', 'local', 'Local', NULL,
       printf('%013d-%05d-%s', created_at_ms, 0, substr(id, 1, 8)),
       id, NULL, created_at_ms, created_at_ms
FROM installations WHERE is_self = 1;

INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability, last_checked_at_ms)
SELECT 1, id, '/', 'online', created_at_ms FROM installations WHERE is_self = 1;
