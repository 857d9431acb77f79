-- Strips of preview frames of videos and the vectors of single frames.
CREATE TABLE video_frame_sets (
  hash TEXT NOT NULL PRIMARY KEY,
  times_ms TEXT,
  created_at_ms INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE content_frame_embeddings (
  model TEXT NOT NULL,
  hash TEXT NOT NULL,
  frame_index INTEGER NOT NULL,
  vector BLOB,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (model, hash, frame_index)
) WITHOUT ROWID;
