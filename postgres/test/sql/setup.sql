-- A fresh copy of the extension at its default version.
SET client_min_messages = warning;
DROP EXTENSION IF EXISTS quantile CASCADE;
CREATE EXTENSION quantile;
RESET client_min_messages;
SELECT extname, extversion FROM pg_extension WHERE extname = 'quantile';
