-- v7 -> v8 (compatible v8+): LID map
CREATE TABLE tobrin_lid_map (
	lid TEXT PRIMARY KEY,
	pn  TEXT UNIQUE NOT NULL
);
