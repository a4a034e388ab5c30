"""`vevuvuviriv serve`: an HTTP API and a search page over a local index (the serve extra:
Starlette on uvicorn).

    from vevuvuviriv_serve.server import ServeConfig, serve
    serve(ServeConfig(index="vevuvuviriv-index", port=8080))

- `snapshots` (the newest commit of the index, reopened when another process commits; leases
  that keep a request on the commit it started on),
- `marks` (where a query's tokens lie in a hit's text, by the search's own token rule),
- `app` (the routes, their limits and errors: a Starlette application; openapi.json describes
  it; page.html, page.css and page.js are the search page),
- `server` (the socket, uvicorn, worker processes, signals).
"""
