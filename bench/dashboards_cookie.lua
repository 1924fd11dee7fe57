-- wrk script for the dashboard reads: every request carries the session
-- cookie that bench/dashboards_load.sh got at login (env PLEXORA_COOKIE).
wrk.headers["Cookie"] = os.getenv("PLEXORA_COOKIE")
