// mm.js: the web interface's mm script (placeholder until the interface lands)
