-- A server recording belongs to at most one local row.
-- Rows without a remote id are not constrained.
CREATE UNIQUE INDEX IF NOT EXISTS uq_recordings_remote_id
ON recordings (remote_id)
WHERE remote_id IS NOT NULL;
