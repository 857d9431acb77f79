-- Which videos should get a strip of preview frames.
CREATE TABLE video_frame_requests (
  hash TEXT NOT NULL PRIMARY KEY,
  requested_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
