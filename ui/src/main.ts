import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('#app mount point missing from index.html');
mount(App, { target });
// Only now: if the script fails before this point, the boot splash stays on screen.
document.getElementById('boot-splash')?.remove();
