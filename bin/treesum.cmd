@node "%~dp0launcher.js" %*
