-- Origin of an item made from a resource detached into the trash.
ALTER TABLE assets ADD COLUMN detached_from_uuid TEXT;
