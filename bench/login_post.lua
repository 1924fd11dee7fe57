-- wrk script for the login benchmark: every request is one login of the
-- account bench/login_load.sh registered before the run.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"load@example.org","password":"load-run password"}'
