"""A DLNA renderer and an AirPlay receiver, run in the peer's namespace, as strict as real ones, except that the
request the test names is answered as the test says. On $KVR_NETNS_PEER (and on any address "alias" adds):
  49600  the renderer: its description at /description.xml, AVTransport and RenderingControl over SOAP; at
         /aimed/WHERE/PORT/SERVICES.xml the same renderer described by a neighbour that names another address as
         the control address of SERVICES ("avt", "rc" or "avt-rc"), on port PORT: WHERE "self" is the player's
         machine ($KVR_NETNS_SELF), "loopback" 127.0.0.1, and an IPv4 address stands for itself
  7000   the AirPlay receiver: AirPlay 1's HTTP control requests
  7302   commands from the test, one line each, answered with one line:
    redirect NAME STATUS URL  -> "ok"; from now on every request NAME (a SOAP action, or an AirPlay path without
                                 its query) is answered with STATUS and "Location: URL", and a body that reads as
                                 success; the request itself changes nothing
    refuse NAME STATUS        -> "ok"; every request NAME is answered with STATUS (a SOAP action with the UPnP
                                 fault 501 Action Failed) and changes nothing
    silence NAME              -> "ok"; every request NAME is read and never answered, and changes nothing
    trickle NAME              -> "ok"; every request NAME gets the status line and headers of a success at once,
                                 then its body a byte every 4 s; it changes nothing
    half NAME                 -> "ok"; the same, but half the body at once and then nothing more
    cut NAME                  -> "ok"; the same, but half the body at once and then the connection closes
    slow NAME SECONDS         -> "ok"; every request NAME is carried out and answered SECONDS after it came
    strict NAME               -> "ok"; a Stop (NAME Stop) while the renderer plays nothing is refused with the
                                 UPnP fault 701 Transition not available, as many televisions do
    alias add|del ADDRESS     -> "ok"; the peer takes the IPv4 ADDRESS as well, or gives it up again
    reset                     -> "ok"; nothing scripted, nothing loaded, no request counted
    redirected NAME           -> how many requests NAME were answered as scripted
    state                     -> the renderer's transport state and the AirPlay receiver's, "DLNA AIRPLAY"
Both fetch the media they are told to play, as a receiver starting playback does, and refuse what a real one
refuses: a wrong header, a malformed envelope, an argument missing, a transition their state does not allow.
They play nothing: the position runs with the clock while playing. Prints "ready" once all three listen."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ADDRESS = os.environ.get("KVR_NETNS_PEER", "10.201.0.2")
SELF = os.environ.get("KVR_NETNS_SELF", "10.201.0.1")
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SERVICE = "urn:schemas-upnp-org:service:%s:1"
CONTROL = {"/upnp/control/avt": "AVTransport", "/upnp/control/rc": "RenderingControl"}
# A real renderer's media are minutes long; the receiver plays nothing and never reaches the end.
MEDIA_SECONDS = 600.0

lock = threading.Lock()
redirects = {}
redirected = {}


def scripted_for(name):
    """How the request NAME is answered instead of the receiver's own answer: ("redirect", STATUS, URL),
    ("refuse", STATUS) or ("silence",); None when it is not scripted."""
    with lock:
        how = redirects.get(name)
        if how:
            redirected[name] = redirected.get(name, 0) + 1
        return how


def hold():
    """A receiver that took the request and never answers: the control point gives up first."""
    time.sleep(120)


def strict(name):
    """Whether requests NAME are refused while nothing plays; each one so refused counts as scripted."""
    with lock:
        if ("strict",) != redirects.get("strict " + name):
            return False
        redirected[name] = redirected.get(name, 0) + 1
        return True


def fetch(url):
    """What a receiver does when it starts: open the media and read its first bytes."""
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status in (200, 206) and len(answer.read(4096)) > 0
    except (OSError, ValueError):
        return False


class Transport:
    """What one receiver plays: its state, and a position that runs with the clock while it plays."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.uri = ""
        self.state = "NO_MEDIA_PRESENT"
        self.base = 0.0
        self.since = 0.0
        self.rate = 0.0
        self.volume = 35

    def position(self):
        if self.state == "PLAYING":
            return min(MEDIA_SECONDS, self.base + (time.monotonic() - self.since) * self.rate)
        return self.base

    def move(self, state, position=None, rate=None):
        self.base = self.position() if position is None else position
        self.since = time.monotonic()
        self.state = state
        if rate is not None:
            self.rate = rate


renderer = Transport()
airplay = Transport()


def hms(seconds):
    whole = int(seconds)
    return "%d:%02d:%02d" % (whole // 3600, whole // 60 % 60, whole % 60)


def seconds_of(text):
    match = re.fullmatch(r"(\d+):([0-5]\d):([0-5]\d)(\.\d+)?", text or "")
    if not match:
        return None
    return int(match[1]) * 3600 + int(match[2]) * 60 + int(match[3]) + float(match[4] or 0)


class UpnpError(Exception):
    def __init__(self, code, description):
        super().__init__(description)
        self.code = code
        self.description = description


# Each action: the arguments it needs, and what it does; it returns its out arguments.
def set_uri(args):
    if not args["CurrentURI"].startswith("http://"):
        raise UpnpError(716, "Resource not found")
    renderer.uri = args["CurrentURI"]
    renderer.move("STOPPED", 0.0, 0.0)
    return []


def play(args):
    if args["Speed"] != "1":
        raise UpnpError(717, "Play speed not supported")
    if not renderer.uri:
        raise UpnpError(701, "Transition not available")
    # Starting opens the media; resuming from a pause plays on what is open.
    if renderer.state == "STOPPED" and not fetch(renderer.uri):
        raise UpnpError(716, "Resource not found")
    renderer.move("PLAYING", rate=1.0)
    return []


def pause(args):
    if renderer.state != "PLAYING":
        raise UpnpError(701, "Transition to PAUSE not allowed")
    renderer.move("PAUSED_PLAYBACK")
    return []


def stop(args):
    if renderer.state not in ("PLAYING", "PAUSED_PLAYBACK", "TRANSITIONING") and strict("Stop"):
        raise UpnpError(701, "Transition not available")
    if renderer.uri:
        renderer.move("STOPPED", 0.0)
    return []


def seek(args):
    if args["Unit"] != "REL_TIME":
        raise UpnpError(710, "Seek mode not supported")
    target = seconds_of(args["Target"])
    if target is None:
        raise UpnpError(711, "Illegal seek target")
    if renderer.state not in ("PLAYING", "PAUSED_PLAYBACK"):
        raise UpnpError(701, "Transition not available")
    renderer.move(renderer.state, target)
    return []


def transport_info(args):
    return [("CurrentTransportState", renderer.state), ("CurrentTransportStatus", "OK"), ("CurrentSpeed", "1")]


def position_info(args):
    duration = hms(MEDIA_SECONDS) if renderer.uri else "0:00:00"
    return [("Track", "1" if renderer.uri else "0"), ("TrackDuration", duration), ("TrackMetaData", ""),
            ("TrackURI", renderer.uri), ("RelTime", hms(renderer.position())), ("AbsTime", "NOT_IMPLEMENTED"),
            ("RelCount", "2147483647"), ("AbsCount", "2147483647")]


def get_volume(args):
    return [("CurrentVolume", str(renderer.volume))]


def set_volume(args):
    if not args["DesiredVolume"].isdigit() or int(args["DesiredVolume"]) > 100:
        raise UpnpError(402, "Invalid Args")
    renderer.volume = int(args["DesiredVolume"])
    return []


ACTIONS = {
    ("AVTransport", "SetAVTransportURI"): (("CurrentURI", "CurrentURIMetaData"), set_uri),
    ("AVTransport", "Play"): (("Speed",), play),
    ("AVTransport", "Pause"): ((), pause),
    ("AVTransport", "Stop"): ((), stop),
    ("AVTransport", "Seek"): (("Unit", "Target"), seek),
    ("AVTransport", "GetTransportInfo"): ((), transport_info),
    ("AVTransport", "GetPositionInfo"): ((), position_info),
    ("RenderingControl", "GetVolume"): (("Channel",), get_volume),
    ("RenderingControl", "SetVolume"): (("Channel", "DesiredVolume"), set_volume),
}

# What a redirect's body says, so that a control point reading it would take it as an answer.
TEMPTING = {
    "GetTransportInfo": [("CurrentTransportState", "PLAYING"), ("CurrentTransportStatus", "OK"),
                         ("CurrentSpeed", "1")],
    "GetPositionInfo": [("Track", "1"), ("TrackDuration", "0:10:00"), ("RelTime", "0:00:42")],
    "GetVolume": [("CurrentVolume", "99")],
}


def envelope(inner):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>'
            % (SOAP_ENV, inner)).encode()


def response(service, action, values):
    inner = "".join("<%s>%s</%s>" % (n, v.replace("&", "&amp;").replace("<", "&lt;"), n) for n, v in values)
    return envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, SERVICE % service, inner, action))


def fault(code, description):
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>' % (code, description))


DESCRIPTION_TEMPLATE = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>Redirector</friendlyName>
<manufacturer>Kvr</manufacturer><modelName>redirecting-receivers</modelName>
<UDN>uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90</UDN><serviceList>
<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>
<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/upnp/avt.xml</SCPDURL>
<controlURL>{avt}</controlURL><eventSubURL>/upnp/event/avt</eventSubURL></service>
<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>
<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><SCPDURL>/upnp/rc.xml</SCPDURL>
<controlURL>{rc}</controlURL><eventSubURL>/upnp/event/rc</eventSubURL></service>
</serviceList></device></root>
"""
DESCRIPTION = DESCRIPTION_TEMPLATE.format(avt="/upnp/control/avt", rc="/upnp/control/rc").encode()


def aimed_description(path):
    """/aimed/WHERE/PORT/SERVICES.xml: the named services' control addresses at WHERE."""
    match = re.fullmatch(r"/aimed/(self|loopback|\d+\.\d+\.\d+\.\d+)/(\d+)/(avt|rc|avt-rc)\.xml", path)
    if not match:
        return None
    where = {"self": SELF, "loopback": "127.0.0.1"}.get(match[1], match[1])
    mine = "http://%s:%s/upnp/control/" % (where, match[2])
    services = match[3].split("-")
    return DESCRIPTION_TEMPLATE.format(avt=mine + "avt" if "avt" in services else "/upnp/control/avt",
                                       rc=mine + "rc" if "rc" in services else "/upnp/control/rc").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", content_type="text/xml; charset=\"utf-8\"", location=None):
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def cut(self, how, body, content_type):
        """A success whose body comes a byte every 4 s ("trickle"), or half of it and then nothing ("half"), or half
        of it and then the end of the connection ("cut")."""
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        if how in ("half", "cut"):
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if how == "cut":
                self.close_connection = True
                return None
            return hold()
        try:
            for byte in body:
                time.sleep(4)
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
        except OSError:
            pass


class RendererHandler(Handler):
    def do_GET(self):
        if self.path == "/description.xml":
            return self.answer(200, DESCRIPTION)
        aimed = aimed_description(self.path)
        if aimed is None:
            return self.answer(404)
        self.answer(200, aimed)

    def do_POST(self):
        body = self.body()
        service = CONTROL.get(self.path)
        if service is None:
            return self.answer(404)
        if "text/xml" not in (self.headers.get("Content-Type") or ""):
            return self.answer(415)
        soap_action = (self.headers.get("SOAPACTION") or "").strip()
        match = re.fullmatch(r'"%s#(\w+)"' % re.escape(SERVICE % service), soap_action)
        if not match or (service, match[1]) not in ACTIONS:
            return self.answer(500, fault(401, "Invalid Action"))
        action = match[1]
        how = scripted_for(action)
        if how and how[0] == "redirect":
            return self.answer(how[1], response(service, action, TEMPTING.get(action, [])), location=how[2])
        if how and how[0] == "refuse":
            return self.answer(how[1], fault(501, "Action Failed") if how[1] == 500 else b"")
        if how and how[0] in ("trickle", "half", "cut"):
            return self.cut(how[0], response(service, action, []), "text/xml; charset=\"utf-8\"")
        if how and how[0] == "slow":
            time.sleep(how[1])
        elif how:
            return hold()
        try:
            call = ET.fromstring(body).find("{%s}Body/{%s}%s" % (SOAP_ENV, SERVICE % service, action))
        except ET.ParseError:
            call = None
        if call is None:
            return self.answer(500, fault(401, "Invalid Action"))
        args = {child.tag.rsplit("}", 1)[-1]: child.text or "" for child in call}
        needed, run = ACTIONS[(service, action)]
        if any(name not in args for name in ("InstanceID",) + needed):
            return self.answer(500, fault(402, "Invalid Args"))
        if args["InstanceID"] != "0":
            return self.answer(500, fault(718, "Invalid InstanceID"))
        # Not under the lock: a Play fetches the media, and the commands must not wait for that.
        try:
            values = run(args)
        except UpnpError as error:
            return self.answer(500, fault(error.code, error.description))
        self.answer(200, response(service, action, values))


PLIST = ('<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
         '"http://www.apple.com/DTDs/PropertyList-1.0.dtd"><plist version="1.0"><dict>%s</dict></plist>')


def playback_info(loaded, position, rate):
    if not loaded:
        return (PLIST % "<key>readyToPlay</key>\n\t<false/>").encode()
    return (PLIST % ("<key>duration</key>\n\t<real>%f</real>\n\t<key>position</key>\n\t<real>%f</real>\n\t"
                     "<key>rate</key>\n\t<real>%f</real>\n\t<key>readyToPlay</key>\n\t<true/>"
                     % (MEDIA_SECONDS, position, rate))).encode()


SERVER_INFO = (PLIST % ("<key>deviceid</key><string>AA:BB:CC:DD:EE:02</string><key>features</key>"
                        "<integer>119</integer><key>model</key><string>AppleTV2,1</string>"
                        "<key>protovers</key><string>1.0</string><key>srcvers</key><string>120.2</string>")).encode()


class AirPlayHandler(Handler):
    def number(self, query, name, low, high):
        try:
            value = float(query[name][0])
        except (KeyError, ValueError, IndexError):
            return None
        return value if low <= value <= high else None

    def handle_request(self, method):
        body = self.body()
        url = urlsplit(self.path)
        known = {"/server-info": "GET", "/playback-info": "GET", "/play": "POST", "/rate": "POST",
                 "/scrub": "POST", "/volume": "POST", "/stop": "POST"}
        if url.path not in known:
            return self.answer(404)
        if known[url.path] != method:
            return self.answer(405)
        if not re.fullmatch(r"[0-9A-F-]{36}", self.headers.get("X-Apple-Session-ID") or ""):
            return self.answer(400)
        how = scripted_for(url.path)
        if how and how[0] == "redirect":
            tempting = playback_info(True, 42.0, 1.0) if url.path == "/playback-info" else SERVER_INFO
            return self.answer(how[1], tempting, "text/x-apple-plist+xml", how[2])
        if how and how[0] == "refuse":
            return self.answer(how[1], b"", "text/plain")
        if how and how[0] in ("trickle", "half", "cut"):
            return self.cut(how[0], SERVER_INFO, "text/x-apple-plist+xml")
        if how and how[0] == "slow":
            time.sleep(how[1])
        elif how:
            return hold()
        query = parse_qs(url.query)
        with lock:
            if url.path == "/server-info":
                return self.answer(200, SERVER_INFO, "text/x-apple-plist+xml")
            if url.path == "/playback-info":
                loaded = bool(airplay.uri)
                return self.answer(200, playback_info(loaded, airplay.position(), airplay.rate),
                                   "text/x-apple-plist+xml")
        if url.path == "/play":
            return self.play(body)
        with lock:
            if url.path == "/stop":
                airplay.reset()
                return self.answer(200, b"", "text/plain")
            value = {"/rate": self.number(query, "value", 0.0, 2.0),
                     "/scrub": self.number(query, "position", 0.0, MEDIA_SECONDS),
                     "/volume": self.number(query, "volume", 0.0, 1.0)}[url.path]
            if value is None:
                return self.answer(400)
            if url.path == "/rate" and airplay.uri:
                airplay.move("PLAYING", rate=value)
            elif url.path == "/scrub" and airplay.uri:
                airplay.move(airplay.state, value)
            return self.answer(200, b"", "text/plain")

    def play(self, body):
        if self.headers.get("Content-Type") != "text/parameters":
            return self.answer(400)
        fields = dict(line.split(": ", 1) for line in body.decode().split("\n") if ": " in line)
        start = self.number({"p": [fields.get("Start-Position", "")]}, "p", 0.0, 1.0)
        location = fields.get("Content-Location", "")
        if start is None or not location.startswith("http://"):
            return self.answer(400)
        if not fetch(location):
            return self.answer(500)
        with lock:
            airplay.uri = location
            airplay.move("PLAYING", start * MEDIA_SECONDS, 1.0)
        self.answer(200, b"", "text/plain")

    def do_GET(self):
        self.handle_request("GET")

    def do_POST(self):
        self.handle_request("POST")


def command(line):
    words = line.split()
    if len(words) == 4 and words[0] == "redirect":
        with lock:
            redirects[words[1]] = ("redirect", int(words[2]), words[3])
        return "ok"
    if len(words) == 3 and words[0] == "refuse":
        with lock:
            redirects[words[1]] = ("refuse", int(words[2]))
        return "ok"
    if len(words) == 2 and words[0] in ("silence", "trickle", "half", "cut"):
        with lock:
            redirects[words[1]] = (words[0],)
        return "ok"
    if len(words) == 3 and words[0] == "slow":
        with lock:
            redirects[words[1]] = ("slow", float(words[2]))
        return "ok"
    if len(words) == 2 and words[0] == "strict":
        with lock:
            redirects["strict " + words[1]] = ("strict",)
        return "ok"
    if len(words) == 3 and words[0] == "alias" and words[1] in ("add", "del"):
        done = subprocess.run(["ip", "addr", words[1], words[2] + "/32", "dev", "kvr-veth-b"],
                              capture_output=True, text=True)
        return "ok" if done.returncode == 0 else "failed: " + done.stderr.strip()
    if words == ["state"]:
        with lock:
            return "%s %s" % (renderer.state, airplay.state if airplay.uri else "NO_MEDIA_PRESENT")
    if words == ["reset"]:
        with lock:
            redirects.clear()
            redirected.clear()
            renderer.reset()
            airplay.reset()
        return "ok"
    if len(words) == 2 and words[0] == "redirected":
        with lock:
            return str(redirected.get(words[1], 0))
    return "unknown"


def serve_commands(control):
    while True:
        connection, _ = control.accept()
        with connection, connection.makefile("rw", buffering=1) as stream:
            for line in stream:
                stream.write(command(line) + "\n")
                stream.flush()


def main():
    # On every address of the peer's, so that one "alias" adds answers as well.
    servers = [ThreadingHTTPServer(("", 49600), RendererHandler),
               ThreadingHTTPServer(("", 7000), AirPlayHandler)]
    for server in servers:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind((ADDRESS, 7302))
    control.listen(4)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    serve_commands(control)


main()
