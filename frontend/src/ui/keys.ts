// How keyboard shortcuts are written for this machine.

const APPLE = /Mac|iPhone|iPad|iPod/i;

/** "Cmd" when the platform or the user-agent text names an Apple device, else "Ctrl". */
export function modifierLabel(platform: string, userAgent: string): 'Cmd' | 'Ctrl' {
  return APPLE.test(platform) || APPLE.test(userAgent) ? 'Cmd' : 'Ctrl';
}

export function pageModifierLabel(): 'Cmd' | 'Ctrl' {
  if (typeof navigator === 'undefined') return 'Ctrl';
  return modifierLabel(navigator.platform ?? '', navigator.userAgent ?? '');
}
