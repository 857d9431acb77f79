-- Machine capture time on resources (taken over from contents when a resource is encrypted).
ALTER TABLE asset_resources ADD COLUMN captured_at_ms INTEGER;
