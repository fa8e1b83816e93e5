-- How each calendar entry uses the owner's time: the claim (`role`) and
-- whose life it is about (`subject`). Owner corrections are never
-- overwritten by a judgement.
CREATE TABLE agenda_event_roles (
  event_ref TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('attend', 'do', 'notice')),
  subject TEXT CHECK (subject IS NULL OR subject IN ('owner', 'child', 'other', 'household')),
  rationale TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL DEFAULT 0,
  judged_at TEXT NOT NULL,
  brain TEXT NOT NULL DEFAULT 'local',
  user_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (user_confirmed IN (0, 1))
);

PRAGMA user_version=430;
