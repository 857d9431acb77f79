-- Free plain-text descriptions of items.
ALTER TABLE assets ADD COLUMN description TEXT;
