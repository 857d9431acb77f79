-- Semantic-search vectors of public plain contents, keyed by model and content hash.
CREATE TABLE content_embeddings (
  model TEXT NOT NULL,
  hash TEXT NOT NULL,
  vector BLOB,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (model, hash)
) WITHOUT ROWID;
