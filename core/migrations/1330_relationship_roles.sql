-- The roles of one relationship profile: each says what the person is to the
-- owner and which decisions it may inform.
CREATE TABLE IF NOT EXISTS relationship_roles (
  id INTEGER PRIMARY KEY,
  profile_id INTEGER NOT NULL REFERENCES relationship_profiles(id) ON DELETE CASCADE,
  role_code TEXT,
  label TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('mutual', 'toward_owner', 'from_owner')),
  purposes TEXT NOT NULL DEFAULT '[]',
  confidence REAL,
  evidence TEXT NOT NULL DEFAULT '[]',
  origin TEXT NOT NULL DEFAULT 'model' CHECK (origin IN ('model', 'owner')),
  user_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (user_confirmed IN (-1, 0, 1)),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'superseded', 'rejected')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (profile_id, label, direction)
);
CREATE INDEX IF NOT EXISTS idx_relationship_roles_profile ON relationship_roles(profile_id, status);

PRAGMA user_version=1330;
