-- The dead scope id columns are removed (every row is rewritten).
ALTER TABLE assets DROP COLUMN scope_id;
ALTER TABLE folders DROP COLUMN scope_id;
ALTER TABLE locations DROP COLUMN scope_id;
ALTER TABLE tags DROP COLUMN scope_id;
ALTER TABLE tag_names DROP COLUMN scope_id;
ALTER TABLE asset_tags DROP COLUMN scope_id;
ALTER TABLE asset_resources DROP COLUMN scope_id;
