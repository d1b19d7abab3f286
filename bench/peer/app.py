"""The side-by-side peer of the HTTP benchmark: GET /health and GET /api/v1/user/info written the usual way with
FastAPI (served by uvicorn with uvloop and httptools). The user is read from zendra-server's own SQLite file and
the bearer token is checked with the same signing key, so both servers do the same work per request.

Environment: PEER_DB (path of zendra.db), SECRET_KEY (the key zendra-server signs its tokens with).
"""

import json
import os
import sqlite3
from typing import Optional

import jwt
from fastapi import Depends, FastAPI, Header, HTTPException

DATABASE = os.environ["PEER_DB"]
SECRET_KEY = os.environ["SECRET_KEY"]

app = FastAPI()
_connection: Optional[sqlite3.Connection] = None


def database() -> sqlite3.Connection:
    # One read-only connection per worker process.
    global _connection
    if _connection is None:
        _connection = sqlite3.connect(f"file:{DATABASE}?mode=ro", uri=True, check_same_thread=False)
        _connection.row_factory = sqlite3.Row
    return _connection


def unauthorized(detail: str) -> HTTPException:
    return HTTPException(status_code=401, detail=detail, headers={"WWW-Authenticate": "Bearer"})


async def current_user(authorization: Optional[str] = Header(default=None)) -> dict:
    if not authorization or authorization[:7].lower() != "bearer ":
        raise unauthorized("Not authenticated")
    try:
        claims = jwt.decode(authorization[7:], SECRET_KEY, algorithms=["HS256"], options={"require": ["exp"]})
    except jwt.PyJWTError:
        raise unauthorized("Invalid token")
    user_id = claims.get("id")
    if not isinstance(user_id, int):
        raise unauthorized("Invalid token")
    row = database().execute(
        "SELECT id, account, name, email, status, oid, oid_list, origin, create_time FROM sys_user WHERE id = ?",
        (user_id,),
    ).fetchone()
    if row is None:
        raise unauthorized("User not found")
    if row["status"] != 1:
        raise unauthorized("User is disabled")
    user = dict(row)
    user["oid_list"] = json.loads(user["oid_list"]) if user["oid_list"] is not None else None
    if user["create_time"] is not None:
        user["create_time"] = user["create_time"].replace(" ", "T")
    return user


@app.get("/health")
async def health() -> dict:
    return {"status": "ok"}


@app.get("/api/v1/user/info")
async def user_info(user: dict = Depends(current_user)) -> dict:
    return user
