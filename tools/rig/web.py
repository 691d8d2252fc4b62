"""The client side of the programs' HTTP/HTTPS server, as a page or a local program uses it."""
import http.client
import json
import ssl


def request(port, path, method="GET", tls=False, headers=None, body=None):
    """One request to 127.0.0.1:`port`; gives (status, headers as a dict of lower-case names, body bytes).
    HTTPS takes any certificate: the programs make their own."""
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def get(agent, path):
    """(status, body bytes) of a GET to a running agent."""
    status, _, body = agent.request(path)
    return status, body


def get_text(agent, path):
    """(status, body text) of a GET to a running agent."""
    status, body = get(agent, path)
    return status, body.decode("utf-8")


def readers(agent):
    """The reader list of /readers as JSON, or the status when it is not 200."""
    status, body = get_text(agent, "/readers")
    return json.loads(body) if status == 200 else status
