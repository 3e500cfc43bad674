// main.js: the web interface's main script (placeholder until the interface lands)
