-- v6 -> v7 (compatible v6+): device's LID
ALTER TABLE tobrin_device ADD COLUMN lid TEXT;
