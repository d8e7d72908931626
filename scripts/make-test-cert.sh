#!/usr/bin/env bash
# Makes a certificate for trying https on this machine: a small certificate
# authority and a server certificate for localhost, 127.0.0.1 and ::1 signed
# by it (P-256 keys). Writes into DIR:
#
#   ca.pem           the authority, for clients to trust (curl --cacert)
#   localhost.pem    the server certificate followed by the authority's (the
#                    chain that quillhost --tls-cert takes)
#   localhost.key    the server's private key (--tls-key), readable by its owner only
#
#   scripts/make-test-cert.sh DIR
#
# Nothing made here belongs on a server that faces the internet.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/quill-cert-XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
    -subj "/CN=quillhost test authority" -keyout "$work/ca.key" -out "$work/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$work/localhost.key" -out "$work/localhost.csr" 2>/dev/null
cat >"$work/leaf.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
openssl x509 -req -in "$work/localhost.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 825 -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null

cat "$work/leaf.pem" "$work/ca.pem" >"$dir/localhost.pem"
cp "$work/localhost.key" "$dir/localhost.key"
cp "$work/ca.pem" "$dir/ca.pem"
chmod 644 "$dir/localhost.pem" "$dir/ca.pem"
