-- Every notice the assistant starts on its own, persisted before anything is
-- delivered: the level the gate decided, why, and what became of it.
CREATE TABLE recommendations (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  domain TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT '',
  intervention_level INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '',
  reason_codes TEXT NOT NULL DEFAULT '[]',
  features_used TEXT NOT NULL DEFAULT '[]',
  goal_refs TEXT NOT NULL DEFAULT '[]',
  delivered INTEGER NOT NULL DEFAULT 0,
  outcome TEXT
);
-- The daily budget counts by time; the dismissal cooldown by domain.
CREATE INDEX idx_recommendations_ts ON recommendations(ts);
CREATE INDEX idx_recommendations_domain_delivered ON recommendations(domain, delivered);

-- A tap on a notice finds the gaps it carried.
CREATE INDEX idx_gaps_rec ON gaps(rec_id);

PRAGMA user_version=240;
