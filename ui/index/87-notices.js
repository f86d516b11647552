// Update notice, disclaimer and the toast record.

function openDisclaimer(first) {}

async function refreshAppVersion() {}

function renderLogDlg() {}
