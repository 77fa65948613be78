"""A stand-in of the database application for the connection tests: data
sources, tables and their columns, records with attachments, and the
library of attachment files with its folders."""

import json
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
import product_stub  # noqa: E402

SOURCES = {"datasources": [{"id": "ds1", "name": "Main"}]}
TABLES = {"tables": [
    {"id": "t1", "schema_name": "public", "table_name": "people", "is_junction": False},
    {"id": "t2", "schema_name": "public", "table_name": "people_tags", "is_junction": True},
]}
COLUMNS = {"columns": [
    {"id": "c1", "name": "id", "effective_name": "", "ui_type": "number",
     "db_data_type": "integer", "field_kind": "physical", "is_nullable": False,
     "is_primary_key": True, "default_value": "nextval"},
    {"id": "c2", "name": "name", "effective_name": "", "ui_type": "text",
     "db_data_type": "text", "field_kind": "physical", "is_nullable": False,
     "is_primary_key": False, "default_value": None},
    {"id": "c3", "name": "photo", "effective_name": "", "ui_type": "attachment",
     "db_data_type": "", "field_kind": "attachment", "is_nullable": True,
     "is_primary_key": False, "default_value": None},
]}
# A log table without a primary key, and a column computed by the product.
NO_KEY = {"columns": [
    {"id": "c1", "name": "note", "effective_name": "Note", "ui_type": "text",
     "db_data_type": "text", "field_kind": "", "is_nullable": True,
     "is_primary_key": False, "default_value": None},
    {"id": "c2", "name": "total", "effective_name": "", "ui_type": "number",
     "db_data_type": "integer", "field_kind": "formula", "is_nullable": True,
     "is_primary_key": False, "default_value": None},
    {"id": "c 3", "name": "scan", "effective_name": "", "ui_type": "attachment",
     "db_data_type": "", "field_kind": "attachment", "is_nullable": False,
     "is_primary_key": False, "default_value": None},
]}
FOLDERS = [{"id": "f1", "name": "Forms"}]


def routes(method, path, body, state):
    if method == "GET" and path == "/api/v1/datasources":
        return 200, SOURCES
    if method == "GET" and path == "/api/v1/datasources/ds1/tables":
        return 200, TABLES
    if method == "GET" and path == "/api/v1/attachment-folders":
        return 200, FOLDERS
    if method == "GET" and path == "/api/v1/tables/t1":
        return 200, COLUMNS
    if method == "GET" and path == "/api/v1/tables/log":
        return 200, NO_KEY
    if method == "POST" and path in ("/api/v1/tables/t1/records", "/api/v1/tables/log/records"):
        state["next"] += 1
        return 201, {"id": state["next"], **json.loads(body or b"{}")}
    if method == "POST" and "/attachments/" in path:
        return 201, {"name": "attached"}
    if method == "DELETE" and "/records/" in path:
        return 204, b""
    if method == "POST" and path == "/api/v1/attachment-files":
        state["next"] += 1
        return 201, {"id": "file%d" % state["next"]}
    if method == "PATCH" and path.startswith("/api/v1/attachment-files/"):
        return 200, {}
    return 404, {"error": "no such path"}


product_stub.serve(routes)
