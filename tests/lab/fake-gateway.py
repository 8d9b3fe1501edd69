#!/usr/bin/python3
"""Small stand-ins for the two SSL VPN gateways that have no Debian server:
a GlobalProtect gateway and a FortiGate. Each takes libopenconnect's sign-in
("gp" and "fortinet") as far as the session cookie; neither carries a tunnel,
and the tunnel's first request is refused as for a stale cookie.

    fake-gateway.py gp|fortinet ADDRESS PORT CERT KEY USER PASSWORD

Every request is logged to standard error. Only the standard library is used.
"""
import http.server
import secrets
import ssl
import sys
import urllib.parse

kind, address, port, cert, key, user, password = sys.argv[1:8]
issued = {}  # cookie value -> user


class Gateway(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("fake-gateway: " + (fmt % args) + "\n")

    def reply(self, status, body, content_type="text/html", headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def form(self):
        length = int(self.headers.get("Content-Length") or 0)
        return urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def route(self, method):
        path = urllib.parse.urlsplit(self.path).path
        handler = ROUTES.get(kind, {}).get((method, path))
        if handler is None:
            self.log_message("no route for %s %s", method, path)
            self.reply(404, "not found")
        else:
            handler(self)


# GlobalProtect gateway: prelogin, then login.esp answering with the JNLP
# document whose arguments carry the authcookie.
def gp_prelogin(h):
    h.form()
    h.reply(200, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<prelogin-response><status>Success</status>"
            "<ccusername/><autosubmit>false</autosubmit><msg/><newmsg/>"
            "<authentication-message>Enter login credentials</authentication-message>"
            "<username-label>Username</username-label><password-label>Password</password-label>"
            "<panos-version>1</panos-version><region>lab</region></prelogin-response>", "application/xml")


def gp_login(h):
    fields = h.form()
    h.log_message("login.esp with %s", sorted(fields))
    if fields.get("user", [""])[0] != user or fields.get("passwd", [""])[0] != password:
        h.reply(512, "<html><body>Invalid username or password</body></html>")
        return
    cookie = secrets.token_hex(16)
    issued[cookie] = user
    arguments = ["(null)", cookie, secrets.token_hex(20), "lab-gateway", user, "lab-profile", "vsys1",
                 "lab", "(null)", "", "", "", "tunnel", "-1", "4100", "10.232.0.10", "", "", "", "", "", ""]
    body = ("<?xml version=\"1.0\" encoding=\"utf-8\"?><jnlp><application-desc>" +
            "".join("<argument>%s</argument>" % a for a in arguments) + "</application-desc></jnlp>")
    h.reply(200, body, "application/xml")


# FortiGate: the login page, then logincheck, which sets SVPNCOOKIE.
def forti_root(h):
    h.reply(302, "", headers=[("Location", "/remote/login?lang=en")])


def forti_login(h):
    h.reply(200, "<html><body><form action=\"/remote/logincheck\" method=\"post\"></form></body></html>")


def forti_logincheck(h):
    fields = h.form()
    if fields.get("username", [""])[0] != user or fields.get("credential", [""])[0] != password:
        h.reply(401, "<html><body>Permission denied</body></html>")
        return
    cookie = secrets.token_urlsafe(24)
    issued[cookie] = user
    h.reply(200, "ret=1,redir=/remote/fortisslvpn_xml",
            headers=[("Set-Cookie", "SVPNCOOKIE=%s; path=/; secure; httponly" % cookie)])


# Neither carries a tunnel: the tunnel's first request (GlobalProtect's
# getconfig, FortiGate's XML configuration) is refused as a real gateway
# refuses a cookie it no longer knows.
def gp_getconfig(h):
    h.form()
    h.reply(200, "<response status=\"error\"><error>Invalid authentication cookie</error></response>",
            "application/xml")


def forti_config(h):
    h.reply(302, "", headers=[("Location", "/remote/login?lang=en")])


ROUTES = {
    "gp": {("POST", "/ssl-vpn/prelogin.esp"): gp_prelogin, ("GET", "/ssl-vpn/prelogin.esp"): gp_prelogin,
           ("POST", "/ssl-vpn/login.esp"): gp_login, ("POST", "/ssl-vpn/getconfig.esp"): gp_getconfig},
    "fortinet": {("GET", "/"): forti_root, ("GET", "/remote/login"): forti_login, ("POST", "/remote/logincheck"): forti_logincheck,
                 ("GET", "/remote/fortisslvpn_xml"): forti_config},
}

server = http.server.ThreadingHTTPServer((address, int(port)), Gateway)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
