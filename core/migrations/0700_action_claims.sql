-- Who holds the claim of an executing outbox row: the process that moved it
-- to `executing`, named by boot, process id and start time, so that a later
-- start can tell a row a crash left behind from one still being worked on,
-- without judging by age. `reruns` counts the start-up re-runs of an
-- internal row (at most one).
CREATE TABLE IF NOT EXISTS action_claims (
  action_id INTEGER PRIMARY KEY REFERENCES action_outbox(id),
  holder TEXT NOT NULL,
  claimed_at TEXT NOT NULL,
  reruns INTEGER NOT NULL DEFAULT 0
);

PRAGMA user_version=700;
