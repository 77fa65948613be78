"""A stand-in of the content-management product for the connection tests:
collections, folders, file uploads and deletions, and entries."""

import json
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
import product_stub  # noqa: E402

COLLECTIONS = [
    {"id": 1, "slug": "posts", "name": "Posts", "extra": "dropped",
     "fields": [{"name": "title", "label": "Title", "type": "text", "required": True},
                {"name": "cover", "label": "Cover", "type": "image", "required": False}]},
]
FOLDERS = [{"id": 7, "parent_id": None, "name": "Uploads"}]


def routes(method, path, body, state):
    if method == "GET" and path == "/api/v1/collections":
        return 200, COLLECTIONS
    if method == "GET" and path == "/api/v1/folders":
        return 200, FOLDERS
    if method == "POST" and path == "/api/v1/files":
        state["next"] += 1
        return 201, [{"id": state["next"], "name": "upload"}]
    if method == "DELETE" and path.startswith("/api/v1/files/"):
        return 204, b""
    if method == "POST" and path.startswith("/api/v1/collections/") and path.endswith("/items"):
        state["next"] += 1
        return 201, {"id": state["next"], **json.loads(body or b"{}")}
    return 404, {"error": {"message": "no such path"}}


product_stub.serve(routes)
