// The http transport plugin's kept connection against the library's curl
// transport, both over TLS.
module.exports = {
  rows: [
    { what: "a session of 20 requests over TLS, per request: `tarnwick --transport http`", file: "transport_session",
      per: 20, against: "the library's curl transport, same session", target: 2, goal: "≥ 2" },
    { what: "a one-shot run of one request over TLS: `tarnwick --transport http -p hello`",
      file: "transport_oneshot", against: "the library's curl transport, same run",
      goal: "none: one request has no connection to reuse" },
  ],
  how: `Transports: the loopback endpoint (bench/endpoint.cpp, kept alive)
  behind a TLS front (bench/tls_front.cpp, OpenSSL, one thread per
  connection passing bytes to the endpoint) with a self-signed P-256
  certificate that \`openssl req\` makes for the run; both sides trust it
  through CURL_CA_BUNDLE. The session is \`tarnwick -p "please call echo 19
  times" --steps 25\`: the endpoint answers with an echo call until the
  conversation holds 19 results, so one process makes 20 requests. The
  http plugin (plugins/http, libcurl) makes them on one connection, with one
  TCP and one TLS handshake; the library's transport starts curl for each,
  each with its own handshakes. The figure is the whole run divided by 20,
  start-up included; the one-shot row is one request, where the two should
  be even.`,
  limits: `a real network, where each handshake costs round trips of tens
  to hundreds of milliseconds instead of loopback microseconds (the gap
  only widens); HTTP/2, which the front does not offer (both sides speak
  HTTP/1.1 through it); streamed replies.`,
};
