// The search page: asks the server's search route (relative URLs, so that the page works under
// any path a reverse proxy gives it) and shows the hits. Every text from the server goes into
// the page as text nodes (textContent, createTextNode), never as markup.
"use strict";

const PAGE_SIZE = 10;
let maxHits = 1000; // the server's limit on k + offset, read from /stats
let asked = 0; // the number of the latest search; older answers are dropped

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The text with the marked stretches in <mark>: marks are [start, end) offsets in code points.
function markedText(text, marks) {
  const chars = Array.from(text);
  const out = element("p", "text");
  let at = 0;
  for (const [start, end] of marks) {
    if (start > at) out.append(document.createTextNode(chars.slice(at, start).join("")));
    out.append(element("mark", "", chars.slice(start, end).join("")));
    at = end;
  }
  if (at < chars.length) out.append(document.createTextNode(chars.slice(at).join("")));
  return out;
}

function hitItem(hit) {
  const item = element("li", "hit");
  item.dataset.id = String(hit.id);
  item.dataset.score = String(hit.score);
  const head = element("div", "head");
  head.append(
    element("span", "rank", "#" + hit.rank),
    element("span", "docid", hit.docid),
    element("span", "score", "score " + hit.score.toFixed(4)),
    element("span", "where", hit.file + ":" + hit.line),
  );
  item.append(head, markedText(hit.text, hit.marks || []));
  return item;
}

function showStatus(parts, isError) {
  const status = $("status");
  status.replaceChildren(...parts);
  status.className = isError ? "note error" : "note";
}

function showResult(query, page, result) {
  const hits = result.hits;
  $("hits").replaceChildren(...hits.map(hitItem));
  const tokens = result.tokens.map((token) => element("code", "token", token));
  const spaced = tokens.flatMap((token) => [" ", token]);
  if (hits.length === 0 && page === 0) {
    const why = tokens.length
      ? "No document matches “" + query + "” (tokens:"
      : "“" + query + "” has no searchable words (only stop words, punctuation or spaces)";
    showStatus(tokens.length ? [why, ...spaced, ")"] : [why], false);
  } else if (hits.length === 0) {
    showStatus(["No more hits for “" + query + "”."], false);
  } else {
    const first = page * PAGE_SIZE + 1;
    const last = first + hits.length - 1;
    showStatus(["Hits " + first + "–" + last + " for “" + query + "” · tokens:", ...spaced], false);
  }
  $("page").textContent = "page " + (page + 1);
  $("previous").disabled = page === 0;
  $("next").disabled = hits.length < PAGE_SIZE || (page + 1) * PAGE_SIZE >= maxHits;
  $("pages").hidden = hits.length === 0 && page === 0;
}

async function search(query, page) {
  const number = ++asked;
  const offset = page * PAGE_SIZE;
  const k = Math.min(PAGE_SIZE, maxHits - offset);
  if (k < 1) {
    showResult(query, page, { hits: [], tokens: [] });
    return;
  }
  const url =
    "search?q=" + encodeURIComponent(query) + "&k=" + k + "&offset=" + offset + "&marks=true";
  showStatus(["Searching…"], false);
  let answer;
  try {
    const response = await fetch(url, { headers: { Accept: "application/json" } });
    answer = await response.json().catch(() => ({ error: "HTTP " + response.status }));
    if (!response.ok) throw new Error(answer.error || "HTTP " + response.status);
  } catch (error) {
    if (number !== asked) return;
    $("hits").replaceChildren();
    $("pages").hidden = true;
    const reason = error instanceof TypeError ? "the server cannot be reached" : error.message;
    showStatus(["Error: " + reason], true);
    return;
  }
  if (number === asked) showResult(query, page, answer);
}

function go(query, page, remember) {
  const params = new URLSearchParams({ q: query });
  if (page > 0) params.set("page", String(page + 1));
  if (remember) history.pushState({ query, page }, "", "?" + params);
  $("query").value = query;
  if (query.trim() === "") {
    $("hits").replaceChildren();
    $("pages").hidden = true;
    showStatus([], false);
    return;
  }
  search(query, page);
}

// The query and page (from 0) that the address holds: ?q=...&page=N (from 1).
function fromAddress() {
  const params = new URLSearchParams(location.search);
  const page = Math.max(0, (parseInt(params.get("page") || "1", 10) || 1) - 1);
  return { query: params.get("q") || "", page };
}

async function describe() {
  try {
    const response = await fetch("stats");
    if (!response.ok) return;
    const stats = await response.json();
    maxHits = stats.limits.k;
    $("about").textContent =
      stats.documents.toLocaleString("en") + " documents · commit " + stats.commit;
  } catch (error) {
    // the page works without it: a search shows the server's state
  }
}

document.addEventListener("DOMContentLoaded", () => {
  let state = fromAddress();
  const show = (remember) => go(state.query, state.page, remember);
  $("search").addEventListener("submit", (event) => {
    event.preventDefault();
    state = { query: $("query").value, page: 0 };
    show(true);
  });
  $("previous").addEventListener("click", () => {
    state.page -= 1;
    show(true);
  });
  $("next").addEventListener("click", () => {
    state.page += 1;
    show(true);
  });
  window.addEventListener("popstate", () => {
    state = fromAddress();
    show(false);
  });
  describe().then(() => show(false));
});
