-- The work scheme: durable work items, their leased attempts and the model
-- calls linked to them; plus the duty assignments that items are fenced on.

CREATE TABLE duty_assignments (
  id TEXT PRIMARY KEY,
  template TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  scope TEXT NOT NULL DEFAULT '{}',
  cadence TEXT NOT NULL DEFAULT 'daily',
  enabled INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  next_due TEXT NOT NULL,
  last_outcome TEXT,
  last_checked TEXT
);
CREATE INDEX idx_duty_assignments_next_due ON duty_assignments(enabled, next_due);

CREATE TABLE work_items (
  id INTEGER PRIMARY KEY,
  work_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  goal TEXT NOT NULL DEFAULT '',
  trigger TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 3 CHECK (priority BETWEEN 0 AND 4),
  payload TEXT NOT NULL DEFAULT '{}',
  source_ref TEXT,
  source_version TEXT,
  due_at TEXT,
  ready_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  duty_id TEXT,
  duty_revision INTEGER,
  depends_on INTEGER,
  contract TEXT NOT NULL DEFAULT '{}',
  resource_key TEXT,
  max_attempts INTEGER NOT NULL DEFAULT 3 CHECK (max_attempts BETWEEN 1 AND 10),
  parent_work_id INTEGER,
  state TEXT NOT NULL DEFAULT 'ready'
    CHECK (state IN ('ready', 'running', 'blocked', 'done', 'cancelled')),
  result TEXT,
  lease_token TEXT,
  lease_until TEXT,
  waiting_reason TEXT,
  wake_condition TEXT,
  wake_at TEXT
);
-- Candidates of a claim, the recovery pass's running and due-wait scans.
CREATE INDEX idx_work_items_state_ready ON work_items(state, ready_at);
CREATE INDEX idx_work_items_kind_source ON work_items(kind, source_ref, state);
CREATE INDEX idx_work_items_resource ON work_items(resource_key, state, lease_until);
CREATE INDEX idx_work_items_lease ON work_items(lease_token);
CREATE INDEX idx_work_items_source ON work_items(source_ref, state);
CREATE INDEX idx_work_items_wake ON work_items(wake_condition, state);
-- The claim's two rank orders, so the first eligible candidate is read in
-- index order instead of sorting every ready item.
CREATE INDEX idx_work_items_rank ON work_items(state, priority, COALESCE(due_at, '9999'), created_at, id);
CREATE INDEX idx_work_items_reserve_rank ON work_items(state,
  (CASE WHEN priority >= 2 THEN 2 ELSE priority END),
  (CASE WHEN priority >= 2 THEN created_at ELSE COALESCE(due_at, '9999') END),
  (CASE WHEN priority >= 2 THEN (CASE WHEN priority = 4 THEN 0 ELSE 1 END) ELSE created_at END),
  id);
-- Premise checks only ever look at open items.
CREATE INDEX idx_work_items_duty ON work_items(duty_id, state) WHERE duty_id IS NOT NULL;
CREATE INDEX idx_work_items_depends ON work_items(depends_on, state) WHERE depends_on IS NOT NULL;

CREATE TABLE work_attempts (
  id TEXT PRIMARY KEY,
  work_id INTEGER NOT NULL,
  executor TEXT NOT NULL,
  started_at TEXT NOT NULL,
  parent_attempt_id TEXT,
  finished_at TEXT,
  outcome TEXT,
  result TEXT
);
CREATE INDEX idx_work_attempts_work ON work_attempts(work_id, finished_at);
CREATE INDEX idx_work_attempts_parent ON work_attempts(parent_attempt_id);
CREATE INDEX idx_work_attempts_started ON work_attempts(started_at);

-- The claim's seat rule counts completed ordinary attempts over all history;
-- a counter kept by triggers answers it without scanning every attempt.
CREATE TABLE work_seat_count (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  ordinary_done INTEGER NOT NULL
);
INSERT INTO work_seat_count(id, ordinary_done) VALUES (1, 0);

CREATE TRIGGER work_attempts_seat_insert AFTER INSERT ON work_attempts
WHEN NEW.outcome = 'done'
BEGIN
  UPDATE work_seat_count SET ordinary_done = ordinary_done +
    (SELECT COUNT(*) FROM work_items WHERE id = NEW.work_id AND priority >= 2) WHERE id = 1;
END;

CREATE TRIGGER work_attempts_seat_update AFTER UPDATE OF outcome, work_id ON work_attempts
WHEN (OLD.outcome IS 'done') <> (NEW.outcome IS 'done') OR OLD.work_id <> NEW.work_id
BEGIN
  UPDATE work_seat_count SET ordinary_done = ordinary_done
    - (CASE WHEN OLD.outcome IS 'done' THEN
         (SELECT COUNT(*) FROM work_items WHERE id = OLD.work_id AND priority >= 2) ELSE 0 END)
    + (CASE WHEN NEW.outcome IS 'done' THEN
         (SELECT COUNT(*) FROM work_items WHERE id = NEW.work_id AND priority >= 2) ELSE 0 END)
  WHERE id = 1;
END;

CREATE TRIGGER work_attempts_seat_delete AFTER DELETE ON work_attempts
WHEN OLD.outcome = 'done'
BEGIN
  UPDATE work_seat_count SET ordinary_done = ordinary_done -
    (SELECT COUNT(*) FROM work_items WHERE id = OLD.work_id AND priority >= 2) WHERE id = 1;
END;

CREATE TRIGGER work_items_seat_priority AFTER UPDATE OF priority ON work_items
WHEN (OLD.priority >= 2) <> (NEW.priority >= 2)
BEGIN
  UPDATE work_seat_count SET ordinary_done = ordinary_done +
    (CASE WHEN NEW.priority >= 2 THEN 1 ELSE -1 END) *
    (SELECT COUNT(*) FROM work_attempts WHERE work_id = NEW.id AND outcome = 'done')
  WHERE id = 1;
END;

CREATE TABLE work_model_calls (
  call_id INTEGER NOT NULL,
  attempt_id TEXT NOT NULL
);
CREATE INDEX idx_work_model_calls_attempt ON work_model_calls(attempt_id);
CREATE INDEX idx_work_model_calls_call ON work_model_calls(call_id);

PRAGMA user_version=120;
