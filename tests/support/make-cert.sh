#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate it signed, for tests that
# speak real HTTPS to a local stand-in server.
#
#   make-cert.sh OUT_DIR HOST [HOST...]
#
# OUT_DIR receives ca.pem (the authority's certificate: point SSL_CERT_FILE at it), ca.key,
# server.pem and server.key (for the stand-in server; valid for every HOST given, and for
# localhost and 127.0.0.1). Everything lives one day.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OUT_DIR HOST [HOST...]" >&2; exit 2; }
out=$1
shift
mkdir -p "$out"
cd "$out"

san="DNS:localhost,IP:127.0.0.1"
for host in "$@"; do san="DNS:$host,$san"; done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Shell test authority" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=$1" -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out server.pem \
  -extfile <(printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san") 2>/dev/null
rm -f server.csr ca.srl
