// settings.js: the web interface's settings script (placeholder until the interface lands)
