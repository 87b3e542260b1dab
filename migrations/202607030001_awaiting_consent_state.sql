-- Adds the state 'awaiting_consent'.
-- SQLite cannot alter a CHECK constraint, so the table is rebuilt with the same columns.
CREATE TABLE recordings_new (
    id                      TEXT PRIMARY KEY,
    remote_id               TEXT,
    title                   TEXT,
    started_at              TIMESTAMP NOT NULL,
    ended_at                TIMESTAMP,
    duration_seconds        INTEGER,
    local_path              TEXT NOT NULL,
    state                   TEXT NOT NULL,
    error_message           TEXT,
    upload_progress_percent INTEGER NOT NULL DEFAULT 0,
    audio_size_bytes        INTEGER,
    metadata_json           TEXT,
    created_at              TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at              TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (state IN ('recording', 'recorded', 'awaiting_consent', 'encoding', 'uploading', 'uploaded', 'processing', 'completed', 'failed', 'deleted'))
);

INSERT INTO recordings_new SELECT * FROM recordings;
DROP TABLE recordings;
ALTER TABLE recordings_new RENAME TO recordings;

CREATE INDEX IF NOT EXISTS idx_recordings_state    ON recordings (state);
CREATE INDEX IF NOT EXISTS idx_recordings_started  ON recordings (started_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS uq_recordings_remote_id
ON recordings (remote_id)
WHERE remote_id IS NOT NULL;
