// The account screen and its sidebar entry.

async function initAcct() {}

function openAcct() {
  go("account");
}

function renderAcct() {}

async function syncResources() {}
