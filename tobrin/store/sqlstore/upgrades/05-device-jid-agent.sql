-- v4 -> v5 (compatible v5+): device JIDs lose the ".0" agent part of older text forms
-- The update cascades into every table that refers to the device.
UPDATE tobrin_device SET jid = REPLACE(jid, '.0', '');
