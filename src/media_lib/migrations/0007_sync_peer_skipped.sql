-- Marker of rows a peer's pull skipped because this build could not read them.
ALTER TABLE sync_peers ADD COLUMN skipped_in_version TEXT;
