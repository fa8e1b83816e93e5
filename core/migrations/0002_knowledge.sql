-- Personal knowledge as plain tables; replaced by views over the graph in 0059.
CREATE TABLE person_profile (key TEXT UNIQUE, value TEXT, confidence REAL, user_confirmed INTEGER DEFAULT 0, evidence TEXT DEFAULT '[]', updated_at TEXT);
CREATE TABLE goals (id INTEGER PRIMARY KEY, title TEXT, domain TEXT, priority TEXT, status TEXT DEFAULT 'active', created_at TEXT, purpose TEXT, desired_outcome TEXT, next_action TEXT, obstacle TEXT, confidence REAL, evidence TEXT DEFAULT '[]', user_confirmed INTEGER DEFAULT 0, success_metrics TEXT DEFAULT '[]', theme_links TEXT DEFAULT '[]');
CREATE TABLE state_estimates (state_key TEXT UNIQUE, value REAL, confidence REAL, evidence_refs TEXT DEFAULT '[]', user_confirmed INTEGER DEFAULT 0, updated_at TEXT);
CREATE TABLE memory_items (id INTEGER PRIMARY KEY, key TEXT, kind TEXT, value TEXT, confidence REAL, user_confirmed INTEGER DEFAULT 0, evidence TEXT DEFAULT '[]', source_ref TEXT, valid_from TEXT, valid_until TEXT, status TEXT DEFAULT 'active', created_at TEXT, updated_at TEXT);
CREATE TABLE behavior_changes (id INTEGER PRIMARY KEY, created_at TEXT, updated_at TEXT, source_ref TEXT, behavior_key TEXT, cue TEXT, current_behavior TEXT, desired_behavior TEXT, why TEXT, procedure TEXT, status TEXT DEFAULT 'active', confidence REAL, evidence TEXT DEFAULT '[]', next_review_at TEXT);
CREATE TABLE obligations (id INTEGER PRIMARY KEY, debtor TEXT, creditor TEXT, what TEXT, source TEXT, state TEXT, opened_by TEXT, closed_by TEXT, tau TEXT, tau_basis TEXT, kappa REAL, phi REAL, confidence REAL, evidence TEXT DEFAULT '[]', user_confirmed INTEGER DEFAULT 0, temporal_role TEXT, created_at TEXT, updated_at TEXT);
CREATE TABLE hypotheses (id INTEGER PRIMARY KEY, x TEXT, y TEXT, lag INTEGER, rho REAL, n INTEGER, p_adj REAL, statement TEXT, status TEXT DEFAULT 'proposed', evidence TEXT DEFAULT '[]', created_at TEXT, decided_at TEXT);

PRAGMA user_version=2;
