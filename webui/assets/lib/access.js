// Whether this viewer may use the service's controls (GET /api/access): a viewer who may not
// sees those controls disabled with the reason, instead of learning it from a refusal.

import {h} from './dom.js';
import {getJson} from './api.js';

// Resolves to {canChange, reason, adminGroup}; canChange is null when the service did not say.
export async function readAccess() {
  const r = await getJson('/api/access');
  if (!r.ok || !r.data || typeof r.data.canChange !== 'boolean') return {canChange: null, reason: '', adminGroup: ''};
  return {canChange: r.data.canChange, reason: String(r.data.reason || ''), adminGroup: String(r.data.adminGroup || '')};
}

// "Read-only. <reason>. <what> needs root, the service's own user or a member of the
// administrators group (<group>)."
export function accessBanner(access, what) {
  const reason = access.reason ? `${access.reason[0].toUpperCase()}${access.reason.slice(1)}. ` : '';
  return h('div', {class: 'banner', 'data-readonly': ''},
    h('strong', null, 'Read-only. '),
    `${reason}${what} needs root, the service's own user or a member of the administrators group` +
    `${access.adminGroup ? ` (${access.adminGroup})` : ''}.`);
}

// Disables a control for a viewer the service would refuse, with the reason as its tooltip.
export function guard(button, access) {
  if (!button || access.canChange !== false) return button;
  button.disabled = true;
  button.title = access.reason ? `Only administrators may do this: ${access.reason}` : 'Only administrators may do this';
  button.dataset.refused = '';
  return button;
}
