-- Copies kept in this Mac's data directory belong to the local root endpoint (1). Their
-- blob keys were written as the absolute path without its leading slash, which is the
-- right key relative to endpoint 1. No revision is stamped.
UPDATE locations SET endpoint_id = 1
WHERE deleted_hlc IS NULL
  AND blob_key IS NOT NULL
  AND endpoint_id <> 1
  AND (crypto_location = 'app_data'
       OR (storage_kind <> 'managed' AND instr(blob_key, '/.trash/') > 0));
