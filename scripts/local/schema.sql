-- Tables the connector reads from the locating system's database, with the
-- columns it reads (the locating system's own tables may hold more).
CREATE TABLE IF NOT EXISTS positions_raw (
  id INT AUTO_INCREMENT PRIMARY KEY,
  x INT,
  y INT,
  z INT,
  ts DATETIME(3),
  area_uid TEXT,
  type TEXT,
  mac_address TEXT,
  trackable_uid TEXT,
  project_uid TEXT,
  slvr_mode TEXT,
  inactive TINYINT,
  fom SMALLINT,
  KEY ts (ts)
);

CREATE TABLE IF NOT EXISTS external_events (
  id INT AUTO_INCREMENT PRIMARY KEY,
  object_uid TEXT,
  object_name TEXT,
  mac_address TEXT,
  event_info TEXT,
  event_type TEXT,
  ts DATETIME(3),
  created_at DATETIME(3),
  project_uid TEXT,
  KEY created_at (created_at)
);
