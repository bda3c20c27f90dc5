#!/usr/bin/env bash
# The notifications window's screenshot (docs/notifications.png): the real
# binary under Xvfb at 1280x800 with --notifications, --record and
# --forward-to, fed with curl, validated by a local TLS endpoint whose key
# and certificate are made for this run (nothing is kept).
# The INVALID row is selected and the detail pane scrolled to its hints
# (SHOT_CLICKS: xinput.py's steps, for another font's row positions).
#   scripts/install-deps --screenshot
#   scripts/screenshot/notifications.sh build/default/src/merrowin docs/notifications.png
set -euo pipefail
bin=$(realpath "$1"); out=$(realpath -m "$2"); here=$(dirname "$(realpath "$0")")
tmp=$(mktemp -d); pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
cd "$tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj "/CN=Screenshot CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 1 -extfile ext 2>/dev/null

Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x800x24 -fbdir "$tmp" 5>display >xvfb.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat display)
tls=$((20000 + RANDOM % 20000)); fwd=$((tls + 1)); port=$((tls + 2))
python3 "$here/servers.py" leaf.pem leaf.key "$tls" "$fwd" >servers.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready servers.log && break; sleep 0.1; done

# An earlier run's records, read back as the first rows.
"$bin" --console --port "$port" --endpoint "https://localhost:$tls/cgi-bin/webscr" --ca-file ca.pem \
  --record records.jsonl >/dev/null 2>&1 &
early=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
post() { curl -s -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$1" "http://127.0.0.1:$port/ipn"; }
common='&receiver_email=seller%40example.com&payment_date=09%3A15%3A02+Dec+24%2C+2026+PST&test_ipn=1'
post "txn_type=web_accept&txn_id=4RT10201A3KX88211&payment_status=Completed&mc_gross=19.95&mc_currency=EUR&ipn_track_id=a1$common"
post "txn_type=subscr_payment&txn_id=6KX55512B0LM17720&payment_status=Completed&mc_gross=9.00&mc_currency=USD&ipn_track_id=a2$common"
kill -TERM $early; wait $early || true

"$bin" --port "$port" --endpoint "https://localhost:$tls/cgi-bin/webscr" --ca-file ca.pem \
  --forward-to "http://127.0.0.1:$fwd/hook" --record records.jsonl --notifications >merrowin.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
sleep 1
post "txn_type=web_accept&txn_id=9AB12340C7TT40962&payment_status=Completed&mc_gross=25.00&mc_currency=EUR&first_name=Ren%E9e&ipn_track_id=b1$common"
post "txn_type=cart&txn_id=3CD45670D2WQ51876&payment_status=Pending&pending_reason=echeck&mc_gross=112.50&mc_currency=GBP&ipn_track_id=b2$common"
post "txn_type=web_accept&txn_id=7EF89011E1PA02214&payment_status=Completed&mc_gross=5.00&mc_currency=USD&payer_email=ann+shop@example.com&ipn_track_id=b3$common"
post "txn_type=web_accept&txn_id=2GH23455F8RM60335&payment_status=Refunded&mc_gross=-19.95&mc_currency=EUR&ipn_track_id=b4$common"
# A validation that fails: its box opens; the row says so at once.
post "txn_type=web_accept&txn_id=5JK67891G4BB79110&payment_status=Completed&mc_gross=42.00&mc_currency=EUR&item_name=boom&ipn_track_id=b5$common" &
sleep 1.5
python3 "$here/xinput.py" move 640 400 key Return
wait $! || true
# The same notification again: a resend of the first.
post "txn_type=web_accept&txn_id=9AB12340C7TT40962&payment_status=Completed&mc_gross=25.00&mc_currency=EUR&first_name=Ren%E9e&ipn_track_id=b1$common"
post "txn_type=subscr_signup&txn_id=8LM01239H6CE90419&payment_status=Completed&mc_gross=9.00&mc_currency=USD&ipn_track_id=b6$common"
post "txn_type=web_accept&txn_id=1NP45672J9DF13388&payment_status=Completed&mc_gross=74.10&mc_currency=CAD&ipn_track_id=b7$common"
sleep 1
# shellcheck disable=SC2086
python3 "$here/xinput.py" ${SHOT_CLICKS:-click 500 166 scroll 600 650 5 move 1100 300}
sleep 1
python3 "$here/xwd2png.py" Xvfb_screen0 "$out" ${SHOT_CROP:-}
cat merrowin.log >&2
