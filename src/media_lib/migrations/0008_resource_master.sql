-- The shown resource becomes a pointer on the item. No revision is stamped: every
-- installation computes the same values from the same rows.
ALTER TABLE assets ADD COLUMN master_resource_id INTEGER;

UPDATE assets SET master_resource_id = (
  SELECT r.id FROM asset_resources r
  WHERE r.asset_id = assets.id AND r.deleted_hlc IS NULL AND r.is_primary_presentation = 1
  ORDER BY r.revision_hlc DESC, r.uuid DESC LIMIT 1);

UPDATE assets SET master_resource_id = (
  SELECT r.id FROM asset_resources r
  WHERE r.asset_id = assets.id AND r.deleted_hlc IS NULL AND r.role = 1
  ORDER BY r.uuid LIMIT 1)
WHERE deleted_hlc IS NULL AND master_resource_id IS NULL;

DROP INDEX resources_one_primary;
ALTER TABLE asset_resources DROP COLUMN is_primary_presentation;
