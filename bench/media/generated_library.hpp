// A large library generated in SQL, for benchmarks of the catalogue and of the window.
#pragma once

namespace kz::bench {

// Runs on a library database that setup_database made (its local endpoint 1 and the library
// "default" exist), inside one transaction, after
//   CREATE TEMP TABLE p AS SELECT <items> AS n, <actor id> AS actor, <revision hlc> AS hlc
// One statement per table, every row computed in SQL from its number: item i has asset,
// resource and content i, its own copy 2i-1 in one of 200 folders and a managed copy 2i on a
// backup disk, 0-3 of 24 tags, a name of one of six camera/phone shapes, and one item in a
// thousand is named "Harbour lights" (the selective filter).
inline constexpr const char* kGeneratedLibrarySql = R"SQL(
INSERT INTO storage_endpoints (id, uuid, provider, stable_key, kind, label, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms)
  SELECT 2, 'e0000000-0000-4000-8000-000000000002', 'volume', 'bench-disk', 'removable', 'Backup', hlc, actor, 1, 1 FROM temp.p;
INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability) SELECT 2, actor, '/media/backup', 'online' FROM temp.p;
WITH RECURSIVE f(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM f WHERE i < 199)
INSERT INTO folders (id, uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms, import_library_id)
  SELECT 1000 + i, printf('f0000000-0000-4000-8000-%012d', i), printf('Album %03d', i), 1, printf('home/me/Pictures/Album %03d', i), p.hlc, p.actor, 1, 1, 'default' FROM f, temp.p p;
WITH RECURSIVE t(i, name) AS (SELECT 1, 'family' UNION ALL SELECT i + 1, CASE i + 1 WHEN 2 THEN 'travel' WHEN 3 THEN 'beach' WHEN 4 THEN 'birthday' WHEN 5 THEN 'work' WHEN 6 THEN 'pets' WHEN 7 THEN 'hiking' ELSE 'tag ' || (i + 1) END FROM t WHERE i < 24)
INSERT INTO tags (id, uuid, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 100 + i, printf('t%031d', i), p.hlc, p.actor, 1, 1 FROM t, temp.p p;
WITH RECURSIVE t(i, name) AS (SELECT 1, 'family' UNION ALL SELECT i + 1, CASE i + 1 WHEN 2 THEN 'travel' WHEN 3 THEN 'beach' WHEN 4 THEN 'birthday' WHEN 5 THEN 'work' WHEN 6 THEN 'pets' WHEN 7 THEN 'hiking' ELSE 'tag ' || (i + 1) END FROM t WHERE i < 24)
INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT printf('n%031d', i), 100 + i, name, name, 1, p.hlc, p.actor, 1, 1 FROM t, temp.p p;
CREATE TEMP TABLE g AS WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s, temp.p WHERE i < p.n)
  SELECT i,
    CASE WHEN i % 1000 = 500 THEN 1 WHEN i % 6 IN (1, 3) THEN 2 WHEN i % 6 = 4 THEN 4 ELSE 1 END AS type,
    CASE WHEN i % 1000 = 500 THEN printf('Harbour lights %d.jpg', i)
         WHEN i % 6 = 0 THEN printf('IMG_%04d.JPG', abs(random()) % 9999 + 1)
         WHEN i % 6 = 1 THEN printf('Vacation %d - Day %d (%d).mp4', 2010 + abs(random()) % 16, 1 + abs(random()) % 30, i)
         WHEN i % 6 = 2 THEN printf('Screenshot 2025-%02d-%02d at %02d.%02d.png', 1 + abs(random()) % 12, 1 + abs(random()) % 28, abs(random()) % 24, i % 60)
         WHEN i % 6 = 3 THEN printf('VID_2024%02d%02d_%06d.mov', 1 + abs(random()) % 12, 1 + abs(random()) % 28, i)
         WHEN i % 6 = 4 THEN printf('Track %02d - Song %d.m4a', 1 + abs(random()) % 20, i)
         ELSE printf('DSC%05d.jpg', i) END AS name,
    50000 + abs(random()) % 900000000 AS size,
    1600000000000 + i * 60000 AS imported,
    printf('%08x', i) || lower(hex(randomblob(28))) AS hash
  FROM s;
INSERT INTO contents (id, hash, byte_size, file_type, captured_at_ms, data, probe_state, created_at_ms, updated_at_ms)
  SELECT i, hash, size, type, imported - 86400000,
    CASE type WHEN 4 THEN '{"duration_ms":215000}' WHEN 2 THEN '{"width":1920,"height":1080,"duration_ms":63000}' ELSE '{"width":4032,"height":3024}' END,
    'done', 1, 1 FROM temp.g;
INSERT INTO assets (id, uuid, rating, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms, master_resource_id, library_id)
  SELECT i, printf('%08x-0000-4000-8000-%012x', i, i), CASE WHEN i % 7 = 0 THEN 20 * (i % 6) ELSE 0 END, imported, p.hlc, p.actor, imported, imported, i, 'default' FROM temp.g, temp.p p;
INSERT INTO asset_resources (id, uuid, asset_id, content_id, role, file_name, file_type, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms)
  SELECT i, printf('%08x-0001-4000-8000-%012x', i, i), i, i, 1, name, type, p.hlc, p.actor, imported, imported FROM temp.g, temp.p p;
INSERT INTO locations (id, uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, byte_size, last_modified_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms)
  SELECT 2 * i - 1, printf('%08x-0002-4000-8000-%012x', i, i), i, 1, 1000 + i % 200, name, 'reference', size, imported, p.hlc, p.actor, imported, imported FROM temp.g, temp.p p;
INSERT INTO locations (id, uuid, resource_id, endpoint_id, file_name, blob_key, storage_kind, byte_size, last_modified_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms)
  SELECT 2 * i, printf('%08x-0003-4000-8000-%012x', i, i), i, 2, name, substr(hash, 1, 2) || '/' || substr(hash, 3, 2) || '/' || hash, 'managed', size, imported, p.hlc, p.actor, imported, imported FROM temp.g, temp.p p;
INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms)
  SELECT printf('%08x-0004-4000-8%03x-%012x', i, k, i), i, 101 + ((k * 8 + (i / 7 + k) % 8) % 24), p.hlc, p.actor, 1, 1
  FROM temp.g, temp.p p, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2) ks WHERE k < i % 4;
DROP TABLE temp.g;
DROP TABLE temp.p;
)SQL";

}  // namespace kz::bench
